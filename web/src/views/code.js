ext: ['css', 'js', 'json', 'ts', 'tsx', 'jsx', 'xml', 'yaml', 'yml', 'sh', 'py', 'go', 'rs', 'c', 'cpp', 'java', 'php', 'sql', 'vue', 'svelte']
