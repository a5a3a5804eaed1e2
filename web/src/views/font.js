ext: ['otf', 'ttf', 'woff', 'woff2']
