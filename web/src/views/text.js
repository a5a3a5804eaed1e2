ext: ['md', 'txt']
