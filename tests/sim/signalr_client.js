// A third-party classic SignalR client (node-signalr) driven against the OnGuard simulator: it
// connects to the event bridge, binds an event subscription with the hub method
// ModifySubscription, and prints what happens as JSON lines on standard output:
//   {"type":"connected"} {"type":"reply","result":...} {"type":"reply_error","error":...}
//   {"type":"call","method":...,"args":[...]} {"type":"error","code":...,"message":...}
//   {"type":"disconnected","reason":...} {"type":"done"}
// Usage: node signalr_client.js '{"url":"http://127.0.0.1:PORT","session_token":"...",
//   "application_id":"...","subscription_id":N,"filter":"...","events":N,"timeout_ms":T}'
// It ends after "events" OnBusinessEventReceived calls, or at the time-out, or when standard
// input closes.
'use strict';

const path = require('path');
const fs = require('fs');

const modules = path.join(__dirname, '..', 'node', 'node_modules');
if (!fs.existsSync(path.join(modules, 'node-signalr'))) {
  console.error('node-signalr is not installed in tests/node: run scripts/install-deps');
  process.exit(3);
}
const signalr = require(path.join(modules, 'node-signalr'));

const options = JSON.parse(process.argv[2] || '{}');
const print = (object) => process.stdout.write(JSON.stringify(object) + '\n');

const client = new signalr.Client(options.url + '/api/access/onguard/openaccess/eventbridge', ['Outbound']);
client.reconnectDelayTime = 60000;  // a test sees one connection; reconnecting is not what it checks
client.requestTimeout = 5000;
client.callTimeout = 5000;

let received = 0;
let finished = false;
function finish() {
  if (finished) return;
  finished = true;
  print({ type: 'done' });
  client.end();
  setTimeout(() => process.exit(0), 100);
}

for (const method of ['OnBusinessEventReceived', 'OnConnectionToMessageBusEstablished', 'OnExceptionRaised']) {
  client.connection.hub.on('Outbound', method, (...args) => {
    print({ type: 'call', method, args });
    if (method === 'OnBusinessEventReceived' && options.events && ++received >= options.events) finish();
  });
}

client.on('connected', () => {
  print({ type: 'connected', protocol: client.connection.id ? 'ok' : 'none' });
  const session = { SessionToken: options.session_token, ApplicationId: options.application_id };
  const subscription = { filter: options.filter || "business_event_class eq 'hardware_event'", is_durable: true };
  if (options.subscription_id !== undefined) subscription.Id = options.subscription_id;
  client.connection.hub
    .call('Outbound', 'ModifySubscription', session, subscription)
    .then((result) => print({ type: 'reply', result }))
    .catch((error) => print({ type: 'reply_error', error: String(error) }));
});
client.on('error', (error) => print({ type: 'error', code: error.code || null, message: String(error.message) }));
client.on('disconnected', (reason) => print({ type: 'disconnected', reason }));

process.stdin.on('end', finish);
process.stdin.resume();
setTimeout(finish, options.timeout_ms || 10000);
client.start();
