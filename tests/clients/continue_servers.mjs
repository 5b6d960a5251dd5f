// Continue's own reading of a config.yaml or an mcpServers block file, with
// Continue's YAML config package: the servers it would start, as JSON.
//   node continue_servers.mjs <file> config|block
import { readFileSync } from "node:fs";
import { parseBlock, parseConfigYaml } from "@continuedev/config-yaml";

const [file, kind] = process.argv.slice(2);
const text = readFileSync(file, "utf8");
const parsed = kind === "block" ? parseBlock(text) : parseConfigYaml(text);
process.stdout.write(JSON.stringify(parsed.mcpServers ?? []) + "\n");
