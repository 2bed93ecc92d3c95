// MQTT.js as a publisher for the benchmarks where mosquitto_pub cannot go (a WebSocket): the
// bytes of FILE published TIMES times (default once) at QoS 1, in order; exits 0 once the broker
// acknowledged the last, 1 on an error or after 60 s.
//   node bench/mqttjs-publish.js URL TOPIC FILE [TIMES]
// MQTT.js is the one installed for the tests (tests/support/node_modules).
'use strict';

const fs = require('fs');
const path = require('path');

module.paths.push(path.join(__dirname, '..', 'tests', 'support', 'node_modules'));
const mqtt = require('mqtt');

const [url, topic, file, timesText = '1'] = process.argv.slice(2);
const times = Number(timesText);
if (!url || !topic || !file || !Number.isInteger(times) || times <= 0) {
  console.error('usage: node mqttjs-publish.js URL TOPIC FILE [TIMES]');
  process.exit(2);
}
const payload = fs.readFileSync(file);

function fail(message) {
  console.error(`mqttjs-publish: ${message}`);
  process.exit(1);
}
setTimeout(() => fail('not done within 60 s'), 60000).unref();

const client = mqtt.connect(url, { protocolVersion: 4, reconnectPeriod: 0 });
client.on('error', (error) => fail(error.message));
client.on('connect', () => {
  let acknowledged = 0;
  for (let i = 0; i < times; i++) {
    client.publish(topic, payload, { qos: 1 }, (error) => {
      if (error) fail(error.message);
      if (++acknowledged === times) client.end(false, () => process.exit(0));
    });
  }
});
