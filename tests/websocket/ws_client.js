// A Node `ws` client for the WebSocket tests: echoes a text and a binary message with
// permessage-deflate offered, then closes, printing what it saw.
'use strict';
const WebSocket = require('ws');

const socket = new WebSocket(process.argv[2], { perMessageDeflate: true });
const received = [];
socket.on('open', () => {
  console.log('extensions', socket.extensions || 'none');
  socket.send('node');
  socket.send(Buffer.from([1, 2, 3]));
});
socket.on('message', (data, isBinary) => {
  received.push(isBinary ? 'binary ' + data.toString('hex') : 'text ' + data.toString());
  if (received.length === 2) {
    received.forEach((line) => console.log(line));
    socket.close(1000, 'done');
  }
});
socket.on('close', (code) => console.log('closed', code));
socket.on('error', (error) => console.log('error', error.message));
setTimeout(() => { console.log('timed out'); process.exit(1); }, 20000).unref();
