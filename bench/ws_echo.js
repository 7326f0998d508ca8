// Node's ws as a WebSocket echo peer for bench/compare.py, with the limit and compression
// settings of Vantor's defaults (1 MiB messages; permessage-deflate accepted, a 2^12 window,
// memory level 4).
//   node ws_echo.js PORT WORKERS
// With more than one worker, Node's cluster module forks them and they share the port, as a
// Node service uses more than one core.
'use strict';
const cluster = require('cluster');
const { WebSocketServer } = require('ws');

const port = Number(process.argv[2]);
const workers = Number(process.argv[3] || 1);

if (workers > 1 && cluster.isPrimary) {
  for (let index = 0; index < workers; ++index) {
    cluster.fork();
  }
  process.on('SIGTERM', () => {
    for (const worker of Object.values(cluster.workers)) {
      worker.kill();
    }
    process.exit(0);
  });
} else {
  const server = new WebSocketServer({
    host: '127.0.0.1',
    port,
    backlog: 16384,
    maxPayload: 1024 * 1024,
    perMessageDeflate: { serverMaxWindowBits: 12, zlibDeflateOptions: { memLevel: 4 } },
  });
  server.on('connection', (socket) => {
    socket.on('message', (data, isBinary) => socket.send(data, { binary: isBinary }));
    socket.on('error', () => {});
  });
}
