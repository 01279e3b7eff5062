// A technician connected to a computer from the console's Computers page (headless chromium),
// for steps that need someone in the session: prints {"sessionId"} once the session's page is
// open, and stays connected until it is ended (SIGTERM or SIGINT).
//   node technician.mjs <base URL> <e-mail> <password>
import { connect, technician } from '../unattended/console.mjs';

const [base, email, password] = process.argv.slice(2);
const tech = await technician({ base, email, password });
try {
  const { sessionId } = await connect(tech.page);
  process.stdout.write(JSON.stringify({ sessionId }) + '\n');
  await new Promise((resolve) => { process.on('SIGTERM', resolve); process.on('SIGINT', resolve); });
} finally {
  await tech.stop();
}
