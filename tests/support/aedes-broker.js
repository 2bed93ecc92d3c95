// An aedes broker for the tests: node aedes-broker.js HOST PORT [--refuse-anonymous]
// Listens on HOST:PORT only, keeps nothing on disk, and publishes its $SYS heartbeat twice a
// second (instead of once a minute) so that a test sees one quickly. With --refuse-anonymous,
// every CONNECT without a user name is refused with return code 5 (not authorised).
'use strict';

const net = require('net');

const [host, portText, ...options] = process.argv.slice(2);
const port = Number(portText);
if (!host || !Number.isInteger(port) || port <= 0) {
  console.error('usage: node aedes-broker.js HOST PORT [--refuse-anonymous]');
  process.exit(2);
}
const refuseAnonymous = options.includes('--refuse-anonymous');

const aedes = require('aedes')({ heartbeatInterval: 500 });
if (refuseAnonymous) {
  aedes.authenticate = (client, username, password, done) => {
    if (username) return done(null, true);
    const error = new Error('anonymous connections are refused');
    error.returnCode = 5;
    return done(error, false);
  };
}

const server = net.createServer(aedes.handle);
server.on('error', (error) => {
  console.error(`aedes: ${error.message}`);
  process.exit(error.code === 'EADDRINUSE' ? 3 : 1);
});
server.listen(port, host, () => console.log(`aedes ${require('aedes/package.json').version} listening on ${host}:${port}`));

const stop = () => server.close(() => aedes.close(() => process.exit(0)));
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
