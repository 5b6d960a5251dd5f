// A client that rewrites its own settings file in a tight loop, as Claude
// Code does with ~/.claude.json: read the whole file, change a key of its
// own, write it back whole (temporary file + rename), re-indented with two
// spaces and no final newline.
//
// usage: node rewriter.mjs <file> [pause-ms]
// pause-ms: how long it waits between writes (none by default).
// It writes "ready" once its first write is in place, rewrites until its
// standard input ends, then prints one JSON line:
//   {"writes": n, "lost": k, "landed": m}
// writes: its counter's last value; lost: how often it read its counter back
// at a value other than the last it wrote (someone wrote over bytes that did
// not hold its last edit); landed: writes it read back as in place.
import fs from 'node:fs';
import path from 'node:path';

const file = process.argv[2];
const pauseMs = Number(process.argv[3] ?? 0);
const tmp = path.join(path.dirname(file), `.rewriter-${process.pid}.tmp`);
let writes = 0;
let lost = 0;
let landed = 0;
let stop = false;

process.stdin.on('end', () => { stop = true; });
process.stdin.resume();

function once() {
  const settings = JSON.parse(fs.readFileSync(file, 'utf8'));
  if (writes > 0 && settings.rewriterCounter !== writes) lost++;
  writes++;
  settings.rewriterCounter = writes;
  settings.numStartups = (settings.numStartups ?? 0) + 1;
  fs.writeFileSync(tmp, JSON.stringify(settings, null, 2));
  fs.renameSync(tmp, file);
  if (JSON.parse(fs.readFileSync(file, 'utf8')).rewriterCounter === writes) landed++;
}

once();
process.stdout.write('ready\n');
while (!stop) {
  once();
  // Lets the end of standard input be seen; no time passes otherwise.
  await new Promise((resolve) => (pauseMs > 0 ? setTimeout(resolve, pauseMs) : setImmediate(resolve)));
}
process.stdout.write(JSON.stringify({ writes, lost, landed }) + '\n');
