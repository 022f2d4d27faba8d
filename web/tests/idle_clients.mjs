// Opens COUNT connections to HOST:PORT from the local address FROM, each
// sending the first line of a request and nothing more, as a client that
// means to hold the server's descriptors does. Prints "open N" once every
// connection has been either taken or closed by the server, then "closed N"
// each time the server closes more, and keeps what it holds until its
// standard input ends. A process of its own, so that the test can give it
// descriptors enough (prlimit).
//
// usage: node idle_clients.mjs HOST PORT FROM COUNT

import net from 'node:net';

const [host, port, from, count] = process.argv.slice(2);
let settled = 0;
let closed = 0;
const sockets = [];
const report = () => { process.stdout.write(`closed ${closed}\n`); };
for (let i = 0; i < Number(count); i += 1) {
  const socket = net.connect({ host, port: Number(port), localAddress: from });
  sockets.push(socket);
  let counted = false;
  const settle = () => {
    if (counted) return;
    counted = true;
    settled += 1;
    if (settled === Number(count)) process.stdout.write(`open ${sockets.filter((s) => !s.destroyed).length}\n`);
  };
  socket.on('connect', () => {
    socket.write('GET / HTTP/1.1\r\n');
    // Taken by the server, as far as a client can tell: still open a moment later.
    setTimeout(settle, 200);
  });
  socket.on('error', () => {});
  socket.on('close', () => {
    closed += 1;
    settle();
    if (settled === Number(count)) report();
  });
}
process.stdin.resume();
process.stdin.on('end', () => {
  for (const socket of sockets) socket.destroy();
  process.exit(0);
});
