return 'other'
