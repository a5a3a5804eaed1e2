ext: ['svg']
