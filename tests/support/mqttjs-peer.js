// MQTT.js as an independent MQTT 5 client for the tests:
//   node mqttjs-peer.js publish URL TOPIC PAYLOAD PROPERTIES
//     publishes PAYLOAD once at QoS 1 with PROPERTIES, and exits 0 once the broker acknowledged it;
//   node mqttjs-peer.js subscribe URL FILTER COUNT
//     subscribes to FILTER at QoS 1, prints "subscribed" once the broker granted it, then each
//     publication as one JSON line {"topic", "payload", "properties"}, and exits 0 after COUNT.
// PROPERTIES, and the properties printed, are JSON with MQTT.js's names for the PUBLISH properties
// (payloadFormatIndicator, messageExpiryInterval, contentType, responseTopic, correlationData,
// userProperties, subscriptionIdentifier), in that order, except that correlationData is
// hexadecimal and userProperties a list of [name, value] pairs. MQTT.js groups the values of a
// repeated name, so the pairs keep their order within each name, and the names the order of
// their first pair. Anything that goes wrong (the broker closing the connection included), or
// 20 s without the end, exits 1 with a message.
'use strict';

const mqtt = require('mqtt');

const Order = [
  'payloadFormatIndicator', 'messageExpiryInterval', 'contentType', 'responseTopic',
  'correlationData', 'userProperties', 'subscriptionIdentifier',
];

function fail(message) {
  console.error(`mqttjs-peer: ${message}`);
  process.exit(1);
}

// From the test's JSON to what MQTT.js sends.
function toMQTTjs(properties) {
  const result = { ...properties };
  if (properties.correlationData !== undefined)
    result.correlationData = Buffer.from(properties.correlationData, 'hex');
  if (properties.userProperties !== undefined) {
    result.userProperties = {};
    for (const [name, value] of properties.userProperties) {
      const held = result.userProperties[name];
      if (held === undefined) result.userProperties[name] = value;
      else result.userProperties[name] = [].concat(held, value);
    }
  }
  return result;
}

// From what MQTT.js received to the test's JSON, in a fixed order.
function fromMQTTjs(properties = {}) {
  const result = {};
  const names = Order.concat(Object.keys(properties).filter((name) => !Order.includes(name)));
  for (const name of names) {
    const value = properties[name];
    if (value === undefined) continue;
    if (name === 'correlationData') result[name] = Buffer.from(value).toString('hex');
    else if (name === 'userProperties')
      result[name] = Object.entries(value).flatMap(([key, held]) =>
        [].concat(held).map((one) => [key, one]));
    else result[name] = value;
  }
  return result;
}

const [mode, url, topic, ...rest] = process.argv.slice(2);
if (!['publish', 'subscribe'].includes(mode) || !url || !topic || rest.length < 1)
  fail('usage: node mqttjs-peer.js publish URL TOPIC PAYLOAD PROPERTIES | subscribe URL FILTER COUNT');

// Only the end of the task exits 0, not a process that ran out of work.
process.exitCode = 1;
let ending = false;
function end() {
  ending = true;
  client.end(false, () => process.exit(0));
}
setTimeout(() => fail('no end within 20 s'), 20000).unref();
const client = mqtt.connect(url, { protocolVersion: 5, reconnectPeriod: 0, connectTimeout: 10000 });
client.on('error', (error) => fail(error.message));
client.on('close', () => ending || fail('the broker closed the connection'));

if (mode === 'publish') {
  const [payload, properties] = rest;
  client.on('connect', () => {
    client.publish(topic, payload, { qos: 1, properties: toMQTTjs(JSON.parse(properties || '{}')) },
      (error) => {
        if (error) fail(`publish: ${error.message}`);
        end();
      });
  });
} else {
  let left = Number(rest[0]);
  client.on('message', (received, payload, packet) => {
    const line = { topic: received, payload: payload.toString('utf8'),
      properties: fromMQTTjs(packet.properties) };
    process.stdout.write(`${JSON.stringify(line)}\n`);
    // After MQTT.js has acknowledged it, which it does once this handler returns.
    if (--left === 0) setImmediate(end);
  });
  client.on('connect', () => {
    client.subscribe(topic, { qos: 1 }, (error, granted) => {
      if (error || !granted.length || granted[0].qos > 2) fail(`subscribe: ${error ? error.message : 'refused'}`);
      process.stdout.write('subscribed\n');
    });
  });
}
