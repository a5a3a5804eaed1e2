ext: ['glb']
