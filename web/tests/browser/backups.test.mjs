// The Settings page's client file backups against the real backend: the
// copy Kestrune kept before it first changed Cursor's file, its Restore
// button, and Restore everything, each outcome shown where it was clicked
// and the file given back byte for byte.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, afterEach, before, describe, test } from "node:test";
import { everythingServer, openPage, waitFor } from "./harness.mjs";

const kClientFile = ".cursor/mcp.json";
const kTimeout = 30000;

describe("client file backups", () => {
  let s;
  let original;
  const text = () => readFileSync(s.home.path(kClientFile), "utf8");
  const row = (name) => s.page.locator("tr.tool-row", { has: s.page.locator(".tool-name", { hasText: new RegExp(`^${name}$`) }) });
  const visible = (locator) => locator.waitFor({ state: "visible", timeout: kTimeout });
  const goTo = (label) => s.page.getByRole("button", { name: label, exact: true }).first().click();
  const enable = async () => {
    await goTo("Main");
    await row("everything").getByRole("switch", { name: "Enable Tool" }).click();
    await waitFor(() => text() !== original, { what: "the rewritten entry" });
    await visible(row("everything").getByRole("switch", { name: "Disable Tool" }));
  };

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

  test("the copy taken before the first edit puts the whole file back", async () => {
    await visible(row("everything"));
    await enable();
    await goTo("Settings");
    const backup = s.page.locator(".backups-row", { hasText: s.home.path(kClientFile) });
    await visible(backup);
    await backup.getByRole("button", { name: "Restore" }).click();
    await visible(backup.getByText("Restored", { exact: true }));
    assert.equal(text(), original);
    // The tool is no longer routed through the gateway.
    await goTo("Main");
    await visible(row("everything").getByRole("switch", { name: "Enable Tool" }));
  });

  test("Restore everything gives every entry back and says so per file", async () => {
    await enable();
    await goTo("Settings");
    await s.page.getByRole("button", { name: "Restore everything" }).click();
    await visible(s.page.getByText(`${s.home.path(kClientFile)}: 1 entry given back`, { exact: true }));
    assert.equal(text(), original);
    await goTo("Main");
    await visible(row("everything").getByRole("switch", { name: "Enable Tool" }));
  });
});
