ext: ['mp4', 'webm', 'mov', 'm4v', 'avi', 'mkv']
