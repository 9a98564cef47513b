local f = io.open('/tmp/wio/full', 'w') f:write('y') return 'done'
