ext: ['vtt']
