// An aedes broker for the tests:
//   node aedes-broker.js HOST PORT [--refuse-anonymous] [--websocket]
// Listens on HOST:PORT only, keeps nothing on disk, and publishes its $SYS heartbeat twice a
// second (instead of once a minute) so that a test sees one quickly. With --refuse-anonymous,
// every CONNECT without a user name is refused with return code 5 (not authorised). With
// --websocket, MQTT goes over WebSocket (the npm package ws) at the path /mqtt with the mqtt
// subprotocol, as a browser's client reaches a broker: an upgrade elsewhere, or one that does not
// offer mqtt, is refused.
'use strict';

const net = require('net');

const [host, portText, ...options] = process.argv.slice(2);
const port = Number(portText);
if (!host || !Number.isInteger(port) || port <= 0) {
  console.error('usage: node aedes-broker.js HOST PORT [--refuse-anonymous] [--websocket]');
  process.exit(2);
}
const refuseAnonymous = options.includes('--refuse-anonymous');
const overWebSocket = options.includes('--websocket');

const aedes = require('aedes')({ heartbeatInterval: 500 });
if (refuseAnonymous) {
  aedes.authenticate = (client, username, password, done) => {
    if (username) return done(null, true);
    const error = new Error('anonymous connections are refused');
    error.returnCode = 5;
    return done(error, false);
  };
}

// Each WebSocket as a byte stream that aedes reads and writes as it does a TCP socket.
function webSocketServer() {
  const { WebSocketServer, createWebSocketStream } = require('ws');
  const http = require('http');
  const server = http.createServer((request, response) => {
    response.writeHead(404);
    response.end();
  });
  const sockets = new WebSocketServer({
    server,
    path: '/mqtt',
    handleProtocols: (protocols) => (protocols.has('mqtt') ? 'mqtt' : false),
  });
  sockets.on('connection', (socket) => {
    if (socket.protocol !== 'mqtt') return socket.close(1002, 'the mqtt subprotocol is required');
    const stream = createWebSocketStream(socket);
    stream.on('error', () => stream.destroy());
    return aedes.handle(stream);
  });
  return server;
}

const server = overWebSocket ? webSocketServer() : net.createServer(aedes.handle);
server.on('error', (error) => {
  console.error(`aedes: ${error.message}`);
  process.exit(error.code === 'EADDRINUSE' ? 3 : 1);
});
server.listen(port, host, () => {
  const over = overWebSocket ? ` over WebSocket (ws ${require('ws/package.json').version})` : '';
  console.log(`aedes ${require('aedes/package.json').version}${over} listening on ${host}:${port}`);
});

const stop = () => server.close(() => aedes.close(() => process.exit(0)));
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
