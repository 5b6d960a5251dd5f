// A Kestrune run from a build folder while the package's program is
// installed: the About page names the installed program and, asked, writes
// it into the enabled tools' entries, which the official SDK client then
// starts. The "installed" program is a root-owned copy of the build's own
// program (the development host is told its path), so no test writes to
// /usr/bin.
import assert from "node:assert/strict";
import { chmodSync, copyFileSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, afterEach, before, describe, test } from "node:test";
import {
  connectSdkClient,
  everythingServer,
  launchBrowser,
  makeHome,
  repoRoot,
  startDevhost,
  waitFor,
} from "./harness.mjs";

const kClientFile = ".cursor/mcp.json";
const kTimeout = 30000;
// The packaged program must be root's: elsewhere the page rightly offers nothing.
const notRoot = process.getuid?.() !== 0 ? "the installed program must be owned by root" : false;

describe("about page beside an installed package", { skip: notRoot }, () => {
  let home;
  let host;
  let browser;
  let client;
  let installed;
  const page = () => browser.page;
  const visible = (locator) => locator.waitFor({ state: "visible", timeout: kTimeout });
  const goTo = (label) => page().getByRole("button", { name: label, exact: true }).first().click();
  const fileText = () => readFileSync(home.path(kClientFile), "utf8");
  const row = (name) => page().locator("tr.tool-row", { has: page().locator(".tool-name", { hasText: new RegExp(`^${name}$`) }) });

  before(async () => {
    home = makeHome({ clientFiles: { [kClientFile]: { mcpServers: { everything: everythingServer() } } } });
    mkdirSync(join(home.root, "usr", "bin"), { recursive: true });
    installed = join(home.root, "usr", "bin", "kestrune");
    copyFileSync(join(repoRoot, "build", "src", "kestrune"), installed);
    chmodSync(installed, 0o755);
    home.env.KESTRUNE_INSTALLED_PROGRAM = installed;
    host = await startDevhost(home);
    browser = await launchBrowser(home.root);
    await page().goto(host.url);
  });
  afterEach((t) => {
    if (!t.passed && host) console.log(`development host log before "${t.name}" failed:\n${host.log().slice(-20000)}`);
  });
  after(async () => {
    await client?.close().catch(() => {});
    await browser?.close();
    await host?.stop();
    home?.remove();
  });

  test("the entry the build wrote names the installed program after one click, otherwise byte for byte", async () => {
    await visible(row("everything"));
    await row("everything").getByRole("switch", { name: "Enable Tool" }).click();
    const build = await waitFor(() => {
      const e = home.readJson(kClientFile).mcpServers.everything;
      return e.command.endsWith("/src/kestrune") && e.command;
    }, { what: "the entry naming the build's program" });
    const before = fileText();

    await goTo("About");
    await visible(page().getByText(/^Running from a build folder: /));
    await visible(page().getByText(`The package is installed: ${installed}`, { exact: true }));
    const use = page().getByRole("button", { name: `Use ${installed} in enabled tools` });
    await use.click();
    await visible(page().locator(".about-installed").getByText(`1 entry now names ${installed}`, { exact: true }));
    assert.equal(fileText(), before.replace(JSON.stringify(build), JSON.stringify(installed)));

    // The client starts the installed program, which reaches the gateway.
    const entry = home.readJson(kClientFile).mcpServers.everything;
    assert.equal(entry.command, installed);
    client = await connectSdkClient(entry);
    const answer = await client.callTool({ name: "echo", arguments: { message: "through the installed program" } });
    assert.equal(answer.content[0].text, "Echo: through the installed program");

    // Asked again, nothing names the build any more.
    await use.click();
    await visible(page().locator(".about-installed").getByText("No enabled tool's entry names this build", { exact: true }));
    assert.equal(fileText(), before.replace(JSON.stringify(build), JSON.stringify(installed)));
  });
});
