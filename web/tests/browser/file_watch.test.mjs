// Client files changing while Kestrune runs, against the real backend and
// its watch of the files: a server added to Cursor's file shows at once
// (no Scan pressed) with its banner and one click to govern it; Cursor
// writing its direct entry back is shown as "changed by Cursor" with one
// click to route it again, after which the official SDK client started
// from the file's entry goes through the gateway; with the setting on, a
// write-back is routed again by itself.
import assert from "node:assert/strict";
import { readFileSync, renameSync, writeFileSync } from "node:fs";
import { after, afterEach, before, describe, test } from "node:test";
import { connectSdkClient, everythingServer, openPage, waitFor } from "./harness.mjs";

const kClientFile = ".cursor/mcp.json";
const kTimeout = 30000;

describe("client files watched while Kestrune runs", () => {
  let s;
  let original;
  const text = () => readFileSync(s.home.path(kClientFile), "utf8");
  const entries = () => JSON.parse(text()).mcpServers;
  const routed = (name) => entries()[name]?.args?.some((a) => a.startsWith("localhost:"));
  // As an editor saves: a new file renamed over the old one.
  const save = (value) => {
    const tmp = s.home.path(`${kClientFile}.tmp`);
    writeFileSync(tmp, typeof value === "string" ? value : JSON.stringify(value, null, 2));
    renameSync(tmp, s.home.path(kClientFile));
  };
  const row = (name) => s.page.locator("tr.tool-row", { has: s.page.locator(".tool-name", { hasText: new RegExp(`^${name}$`) }) });
  const banner = (text) => s.page.locator(".file-change", { hasText: text });
  const visible = (locator) => locator.waitFor({ state: "visible", timeout: kTimeout });
  const hidden = (locator) => locator.waitFor({ state: "hidden", timeout: kTimeout });
  const goTo = (label) => s.page.getByRole("button", { name: label, exact: true }).first().click();

  before(async () => {
    s = await openPage({ clientFiles: { [kClientFile]: { mcpServers: { everything: everythingServer() } } } });
    original = text();
  });
  afterEach((t) => {
    if (!t.passed && s?.host) console.log(`development host log before "${t.name}" failed:\n${s.host.log().slice(-20000)}`);
  });
  after(async () => {
    await s?.teardown();
  });

  test("a new server shows at once and one click governs it", async () => {
    await visible(row("everything"));
    save({ mcpServers: { ...entries(), added: everythingServer() } });
    const shown = banner("New server 'added' in Cursor");
    await visible(shown);
    assert.match(await shown.textContent(), /index\.js stdio/);
    await visible(row("added"));
    await shown.getByRole("button", { name: "Govern" }).click();
    await waitFor(() => routed("added"), { what: "the new server routed" });
    await hidden(shown);
    await visible(row("added").getByRole("switch", { name: "Disable Tool" }));
  });

  test("a write-back is shown as changed by Cursor and routed again with one click", async () => {
    await row("everything").getByRole("switch", { name: "Enable Tool" }).click();
    await waitFor(() => routed("everything"), { what: "the rewritten entry" });
    // Cursor writes the entry it had in memory back.
    save({ mcpServers: { ...entries(), everything: JSON.parse(original).mcpServers.everything } });
    const shown = banner("'everything' changed by Cursor");
    await visible(shown);
    await shown.getByRole("button", { name: "Route again" }).click();
    await waitFor(() => routed("everything"), { what: "the entry routed again" });
    await hidden(shown);
    const client = await connectSdkClient(entries().everything);
    try {
      const answer = await client.callTool({ name: "echo", arguments: { message: "hi" } });
      assert.equal(answer.content[0].text, "Echo: hi");
    } finally {
      await client.close();
    }
  });

  test("with the setting on, a write-back is routed again by itself", async () => {
    await goTo("Settings");
    const reapply = s.page.getByRole("switch", { name: /Route again an entry its client writes back/ });
    await reapply.click();
    await waitFor(async () => (await reapply.isChecked()) === true, { what: "the setting on" });
    // Still on Settings: nobody presses a button from here on.
    assert.ok(routed("everything"));
    save({ mcpServers: { ...entries(), everything: JSON.parse(original).mcpServers.everything } });
    // The file holds the direct entry now; the watch routes it again over
    // the bytes the client wrote.
    assert.ok(!routed("everything"));
    await waitFor(() => routed("everything"), { what: "the entry routed again by itself" });
    await goTo("Main");
    await visible(row("everything").getByRole("switch", { name: "Disable Tool" }));
    assert.equal(await banner("'everything' changed by Cursor").count(), 0);
  });
});
