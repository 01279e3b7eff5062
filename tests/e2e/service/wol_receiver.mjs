// Counts the UDP datagrams that reach port 9 on the subnet broadcast address given and on
// 255.255.255.255, one line per datagram: "<destination> <length> <hex>".
import dgram from "node:dgram";
import fs from "node:fs";

const [subnetBroadcast, out] = process.argv.slice(2);
for (const address of [subnetBroadcast, "255.255.255.255"]) {
  const socket = dgram.createSocket({ type: "udp4", reuseAddr: true });
  socket.on("message", (msg) => fs.appendFileSync(out, `${address} ${msg.length} ${msg.toString("hex")}\n`));
  socket.bind(9, address, () => fs.appendFileSync(out, `listening ${address}\n`));
}
