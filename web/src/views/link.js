ext: ['link']
