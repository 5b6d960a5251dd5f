// A client that keeps its settings file in memory and writes that copy back
// whole, as Claude Code does with ~/.claude.json: it reads the file once at
// its start and, for every line on its standard input, writes its copy back
// (its own counter raised, temporary file + rename, two-space indentation,
// no final newline), undoing whatever others wrote in between.
//
// usage: node stale_writer.mjs <file>
// It prints "ready" once it has read the file and "wrote <n>" after each
// write; it ends with its standard input.
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

const file = process.argv[2];
const tmp = path.join(path.dirname(file), `.stale-writer-${process.pid}.tmp`);
const copy = JSON.parse(fs.readFileSync(file, 'utf8'));
let writes = 0;
process.stdout.write('ready\n');
for await (const _ of readline.createInterface({ input: process.stdin })) {
  writes++;
  copy.numStartups = (copy.numStartups ?? 0) + 1;
  fs.writeFileSync(tmp, JSON.stringify(copy, null, 2));
  fs.renameSync(tmp, file);
  process.stdout.write(`wrote ${writes}\n`);
}
