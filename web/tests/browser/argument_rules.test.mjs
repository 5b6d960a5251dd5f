// Rules on arguments against the real backend: Cursor's client file names
// the reference filesystem server over a temporary folder, the official SDK
// client calls it through the gateway, and the page's alert makes a folder
// rule from the first read ("Allow these arguments"): reads inside the
// folder then go through without asking, a read outside still asks, and
// the rule is shown and removed in the policy dialog. The steps build on
// each other, so they share one set-up.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, afterEach, before, describe, test } from "node:test";
import { connectSdkClient, openPage, paths, waitFor } from "./harness.mjs";

const kClientFile = ".cursor/mcp.json";
const kTimeout = 30000;

describe("rules on arguments", () => {
  let s;
  let client;
  const files = realpathSync(mkdtempSync(join(tmpdir(), "kes-rules-files-")));
  const work = join(files, "work");
  const entry = () => s.home.readJson(kClientFile).mcpServers.files;
  const row = () => s.page.locator("tr.tool-row", { has: s.page.locator(".tool-name", { hasText: /^files$/ }) });
  const visible = (locator) => locator.waitFor({ state: "visible", timeout: kTimeout });
  const hidden = (locator) => locator.waitFor({ state: "hidden", timeout: kTimeout });
  const text = (result) => result?.content?.[0]?.text ?? JSON.stringify(result);
  const read = (path) => client.callTool({ name: "read_text_file", arguments: { path } });
  const policyDialog = () => s.page.getByRole("dialog", { name: /^Configure Policies for Methods of files$/ });

  before(async () => {
    mkdirSync(join(work, "deeper"), { recursive: true });
    mkdirSync(join(files, "outside"));
    writeFileSync(join(work, "a.txt"), "first");
    writeFileSync(join(work, "deeper", "b.txt"), "second");
    writeFileSync(join(files, "outside", "c.txt"), "elsewhere");
    const server = {
      command: process.execPath,
      args: [join(paths.e2e, "node_modules", "@modelcontextprotocol", "server-filesystem", "dist", "index.js"), files],
    };
    s = await openPage({ clientFiles: { [kClientFile]: { mcpServers: { files: server } } } });
  });
  afterEach((t) => {
    if (!t.passed && s?.host) console.log(`development host log before "${t.name}" failed:\n${s.host.log().slice(-20000)}`);
  });
  after(async () => {
    await client?.close().catch(() => {});
    await s?.teardown();
    rmSync(files, { recursive: true, force: true });
  });

  test("the tool is enabled and its methods learned; reads are set to ask", async () => {
    await visible(row());
    await row().getByRole("switch", { name: "Enable Tool" }).click();
    const rewritten = await waitFor(() => /kestrune$/.test(entry().command ?? "") && entry(), { what: "the entry" });
    client = await connectSdkClient(rewritten);
    assert.ok((await client.listTools()).tools.some((t) => t.name === "read_text_file"));
    await row().getByRole("button", { name: "Configure Policy" }).click();
    await visible(policyDialog());
    const select = policyDialog().getByLabel("Policy for read_text_file");
    await select.selectOption("Always Ask");
    await waitFor(async () => (await select.inputValue()) === "Always Ask", { what: "the new policy" });
    await visible(policyDialog().getByText("No rules yet."));
    await s.page.keyboard.press("Escape");
    await hidden(policyDialog());
  });

  test("Allow these arguments makes the folder rule from the alert and answers the call", async () => {
    const alert = s.page.locator(".alert-box");
    const first = read(join(work, "a.txt"));
    await visible(alert);
    await s.page.keyboard.press("r");
    const folder = alert.getByRole("textbox", { name: "Value of condition 1" });
    await visible(folder);
    assert.equal(await folder.inputValue(), work);
    await alert.getByRole("button", { name: "Save rule and answer" }).click();
    assert.equal(text(await first), "first");
    await hidden(alert);
  });

  test("reads inside the folder no longer ask; a read outside it still does", async () => {
    assert.equal(text(await read(join(work, "deeper", "b.txt"))), "second");
    assert.equal(await s.page.locator(".alert-box").count(), 0);
    const alert = s.page.locator(".alert-box");
    const outside = read(join(work, "..", "outside", "c.txt"));
    await visible(alert);
    await s.page.keyboard.press("Escape");
    assert.notEqual(text(await outside.catch((e) => ({ error: String(e) }))), "elsewhere");
    await hidden(alert);
  });

  test("the policy dialog shows the rule and removes it; then reads ask again", async () => {
    await row().getByRole("button", { name: "Configure Policy" }).click();
    await visible(policyDialog());
    const line = policyDialog().locator(".rule-text");
    await visible(line);
    assert.equal(await line.innerText(), `1. allow read_text_file when path in folder ${JSON.stringify(work)}`);
    await policyDialog().getByRole("button", { name: "Remove rule 1" }).click();
    await visible(policyDialog().getByText("No rules yet."));
    await s.page.keyboard.press("Escape");
    await hidden(policyDialog());
    const alert = s.page.locator(".alert-box");
    const again = read(join(work, "a.txt"));
    await visible(alert);
    await s.page.keyboard.press("y");
    assert.equal(text(await again), "first");
    await hidden(alert);
  });

  test("Approve every method of this tool always sets every policy", async () => {
    await row().getByRole("button", { name: "Configure Policy" }).click();
    await visible(policyDialog());
    await policyDialog().getByRole("button", { name: "Approve every method of this tool always" }).click();
    await waitFor(async () => (await policyDialog().getByLabel("Policy for read_text_file").inputValue()) === "Always Approve", {
      what: "every method approved",
    });
    assert.equal(await policyDialog().getByLabel("Policy for write_file").inputValue(), "Always Approve");
    await s.page.keyboard.press("Escape");
    await hidden(policyDialog());
    assert.equal(text(await read(join(files, "outside", "c.txt"))), "elsewhere");
  });
});
