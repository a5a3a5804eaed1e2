ext: ['html', 'htm']
