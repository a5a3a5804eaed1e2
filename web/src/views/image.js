ext: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'ico']
