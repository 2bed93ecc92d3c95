// MQTT.js as the peer of tarvisk-bench-sub in bench/flood.sh --ws: subscribes at 3.1.1 and QoS 0,
// prints "subscribed" once the broker granted it, counts the flood's publications and checks that
// their payloads run 0, 1, 2, ... in order, and after COUNT of them (or after 30 s without one)
// prints "received=... missing=... in_order=..." and exits.
//   node bench/mqttjs-flood-sub.js URL TOPIC COUNT
// MQTT.js is the one installed for the tests (tests/support/node_modules).
'use strict';

const path = require('path');

module.paths.push(path.join(__dirname, '..', 'tests', 'support', 'node_modules'));
const mqtt = require('mqtt');

const [url, topic, countText] = process.argv.slice(2);
const count = Number(countText);
if (!url || !topic || !Number.isInteger(count) || count <= 0) {
  console.error('usage: node mqttjs-flood-sub.js URL TOPIC COUNT');
  process.exit(2);
}

let received = 0;
let disordered = 0;
let idle = null;
const client = mqtt.connect(url, { protocolVersion: 4, reconnectPeriod: 0, clean: true });

function finish() {
  const missing = Math.max(count - received, 0);
  const inOrder = disordered === 0 && received === count ? 1 : 0;
  console.log(`received=${received} missing=${missing} in_order=${inOrder}`);
  client.end(true, () => process.exit(inOrder ? 0 : 1));
}
// Reset on every publication: a flood that stops short ends the run instead of hanging it.
function rearm() {
  clearTimeout(idle);
  idle = setTimeout(finish, 30000);
}

client.on('connect', () => {
  client.subscribe(topic, { qos: 0 }, (error) => {
    if (error) {
      console.error(`mqttjs-flood-sub: ${error.message}`);
      process.exit(2);
    }
    console.log('subscribed');
    rearm();
  });
});
client.on('message', (_, payload) => {
  // The payload begins with its number, ten digits.
  if (Number(payload.subarray(0, 10).toString()) !== received) disordered++;
  received++;
  if (received === count) {
    clearTimeout(idle);
    finish();
  } else if (received % 1000 === 0) {
    rearm();
  }
});
client.on('error', (error) => {
  console.error(`mqttjs-flood-sub: ${error.message}`);
  process.exit(2);
});
