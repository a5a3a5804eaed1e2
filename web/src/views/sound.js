ext: ['mid', 'midi', 'm4a', 'mp3', 'wav', 'ogg', 'flac', 'aac']
