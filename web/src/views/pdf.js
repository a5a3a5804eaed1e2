ext: ['pdf']
