// The main page against the real backend: a home holding Cursor's client
// file with the reference "everything" server, the development host, and
// the official SDK client started from the entry the page made Kestrune
// write. The steps build on each other, so they share one set-up.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";
import {
  connectSdkClient,
  everythingServer,
  openPage,
  screenshot,
  startHttpServer,
  waitFor,
} from "./harness.mjs";

const kClientFile = ".cursor/mcp.json";
const kTimeout = 30000;

describe("main page", () => {
  let s;
  let client;
  let httpServer;
  const entry = (name) => s.home.readJson(kClientFile).mcpServers[name];
  const row = (name) => s.page.locator("tr.tool-row", { has: s.page.locator(".tool-name", { hasText: new RegExp(`^${name}$`) }) });
  const cursor = () => s.page.getByRole("region", { name: "Cursor" });
  const visible = (locator) => locator.waitFor({ state: "visible", timeout: kTimeout });
  const hidden = (locator) => locator.waitFor({ state: "hidden", timeout: kTimeout });
  const echoText = (result) => result?.content?.[0]?.text ?? JSON.stringify(result);

  before(async () => {
    httpServer = await startHttpServer();
    s = await openPage({ clientFiles: { [kClientFile]: { mcpServers: { everything: everythingServer() } } } });
  });
  // The steps build on each other: what the backend did before a failed
  // one is what explains it.
  afterEach((t) => {
    if (!t.passed && s?.host) console.log(`development host log before "${t.name}" failed:\n${s.host.log().slice(-20000)}`);
  });
  after(async () => {
    await client?.close().catch(() => {});
    await s?.teardown();
    await httpServer?.stop();
  });

  test("the first scan shows the application and its tool", async () => {
    await visible(cursor());
    await visible(row("everything"));
    assert.match(await row("everything").locator(".server-line").innerText(), /^CMD: .*node .*index\.js stdio$/);
    await visible(row("everything").getByRole("img", { name: "Present in config" }));
  });

  test("the enable switch rewrites the client file and a real client connects", async () => {
    const original = entry("everything");
    await row("everything").getByRole("switch", { name: "Enable Tool" }).click();
    const rewritten = await waitFor(() => {
      const e = entry("everything");
      return e.command !== original.command && e;
    }, { what: "the rewritten entry" });
    assert.match(rewritten.command, /kestrune$/);
    assert.equal(rewritten.args[0], `localhost:${s.host.gatewayPort}`);
    await visible(row("everything").getByRole("switch", { name: "Disable Tool" }));

    client = await connectSdkClient(rewritten);
    const tools = await client.listTools();
    assert.ok(tools.tools.some((t) => t.name === "echo"));
    await visible(row("everything").getByRole("img", { name: "Connected" }));
    await screenshot(s.page, "main-page");
  });

  test("Always Ask raises the alert: Enter lets the call through, Escape blocks it", async () => {
    await row("everything").getByRole("button", { name: "Configure Policy" }).click();
    const dialog = s.page.getByRole("dialog", { name: /^Configure Policies for Methods of everything$/ });
    await visible(dialog);
    const select = dialog.getByLabel("Policy for echo");
    await select.selectOption("Always Ask");
    await waitFor(async () => (await select.inputValue()) === "Always Ask", { what: "the new policy" });
    await screenshot(s.page, "policy-dialog");
    await s.page.keyboard.press("Escape");
    await hidden(dialog);
    // Focus goes back to the button that opened the dialog.
    assert.equal(await s.page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Configure Policy");

    const alert = s.page.locator(".alert-box");
    const approved = client.callTool({ name: "echo", arguments: { message: "hi" } });
    await visible(alert);
    await screenshot(s.page, "alert-dialog");
    await s.page.keyboard.press("Enter");
    assert.equal(echoText(await approved), "Echo: hi");
    await hidden(alert);

    const refused = client.callTool({ name: "echo", arguments: { message: "hi" } });
    await visible(alert);
    await s.page.keyboard.press("Escape");
    assert.notEqual(echoText(await refused.catch((e) => ({ error: String(e) }))), "Echo: hi");
    await hidden(alert);
  });

  test("two alerts at once are answered one after the other, in arrival order", async () => {
    const second = await connectSdkClient(entry("everything"));
    try {
      const alert = s.page.locator(".alert-box");
      const first = client.callTool({ name: "echo", arguments: { message: "one" } });
      await visible(alert.getByText("message: one"));
      const later = second.callTool({ name: "echo", arguments: { message: "two" } });
      // Both are waiting now; only the first is shown.
      await visible(s.page.locator('.alert-box[data-waiting="2"]'));
      await visible(alert.getByText("message: one"));
      await s.page.keyboard.press("Enter");
      assert.equal(echoText(await first), "Echo: one");
      await visible(alert.getByText("message: two"));
      await s.page.keyboard.press("Escape");
      assert.notEqual(echoText(await later.catch((e) => ({ error: String(e) }))), "Echo: two");
      await hidden(alert);
    } finally {
      await second.close().catch(() => {});
    }
  });

  test("Blocked blocks the next call without asking", async () => {
    await row("everything").getByRole("button", { name: "Configure Policy" }).click();
    const dialog = s.page.getByRole("dialog", { name: /^Configure Policies/ });
    await dialog.getByLabel("Policy for echo").selectOption("Blocked");
    await waitFor(async () => (await dialog.getByLabel("Policy for echo").inputValue()) === "Blocked");
    await dialog.getByRole("button", { name: "Close" }).click();
    await hidden(dialog);
    const result = await client.callTool({ name: "echo", arguments: { message: "hi" } }).catch((e) => ({ error: String(e) }));
    assert.notEqual(echoText(result), "Echo: hi");
    assert.equal(await s.page.locator(".alert-box").count(), 0);
  });

  test("the tool dialog adds a URL tool and a command tool and edits one", async () => {
    await cursor().getByRole("button", { name: "Add Tool To Cursor" }).click();
    let dialog = s.page.getByRole("dialog", { name: "Add Tool to Cursor" });
    await visible(dialog);
    await dialog.getByRole("textbox", { name: "Tool Name" }).fill("remote tool!");
    await waitFor(async () => (await dialog.locator(".field-message").textContent()) === "Invalid characters removed:  , !", {
      what: "the cleaning message",
    });
    assert.equal(await dialog.getByRole("textbox", { name: "Tool Name" }).inputValue(), "remotetool");
    await dialog.getByRole("textbox", { name: "URL" }).fill(httpServer.url);
    await dialog.getByRole("button", { name: "Add HTTP Header" }).click();
    await dialog.getByPlaceholder("Header Name").fill("Authorization");
    await dialog.getByPlaceholder("Header Value").fill("Bearer secret");
    await screenshot(s.page, "tool-dialog");
    await dialog.getByRole("button", { name: "Add Tool" }).click();
    await hidden(dialog);
    await visible(row("remotetool"));
    assert.equal(entry("remotetool").url, httpServer.url);

    // The details row masks the authorization header.
    await row("remotetool").locator(".tool-name").click();
    const details = s.page.locator(".details-row");
    await visible(details.getByText("Authorization = " + "\u2022".repeat(16)));
    assert.doesNotMatch(await details.innerText(), /secret/);
    // A remote tool shows its sign-in, here none yet.
    await visible(details.getByText("Needs sign-in", { exact: true }));
    await visible(details.getByRole("button", { name: "Sign in to remotetool" }));
    await details.getByRole("button", { name: "Close details" }).click();

    await cursor().getByRole("button", { name: "Add Tool To Cursor" }).click();
    dialog = s.page.getByRole("dialog", { name: "Add Tool to Cursor" });
    await dialog.getByRole("textbox", { name: "Tool Name" }).fill("EVERYTHING");
    await visible(dialog.getByText("A tool with this name already exists."));
    await dialog.getByRole("textbox", { name: "Tool Name" }).fill("local");
    await dialog.getByRole("radio", { name: "Command" }).check();
    await dialog.getByRole("textbox", { name: "Command" }).fill("node; rm");
    await waitFor(async () => (await dialog.locator(".field-message").textContent()) === "Invalid characters removed: ;", {
      what: "the command's cleaning message",
    });
    await dialog.getByRole("textbox", { name: "Command" }).fill("node");
    await dialog.getByRole("button", { name: "Add Argument" }).click();
    await dialog.getByLabel("Argument 1").fill("server.js");
    await dialog.getByRole("button", { name: "Add Tool" }).click();
    await hidden(dialog);
    await visible(row("local"));
    assert.equal(await row("local").locator(".server-line").innerText(), "CMD: node server.js");

    await row("local").getByRole("button", { name: "Edit Tool" }).click();
    dialog = s.page.getByRole("dialog", { name: "Edit Tool local of Cursor" });
    await visible(dialog);
    await dialog.getByLabel("Argument 1").fill("other.js");
    await dialog.getByRole("button", { name: "Save Changes" }).click();
    await hidden(dialog);
    await waitFor(async () => (await row("local").locator(".server-line").innerText()) === "CMD: node other.js", {
      what: "the edited row",
    });
  });

  test("ping shows the server's name and version", async () => {
    const want = client.getServerVersion();
    await row("remotetool").getByRole("button", { name: "Ping Server" }).click();
    const dialog = s.page.getByRole("dialog", { name: "Ping Successful" });
    await visible(dialog.getByText(`Server: ${want.name}`));
    await visible(dialog.getByText(`Version: ${want.version}`));
    await s.page.keyboard.press("Enter");
    await hidden(dialog);
  });

  test("the logging button steps through the levels a command server offers", async () => {
    const button = () => row("everything").locator(".log-button");
    const steps = [
      ["Current: None\nNext: MCP", "#666"],
      ["Current: MCP\nNext: JSONRPC", "#4dabf7"],
      ["Current: JSONRPC\nNext: None", "#51cf66"],
      ["Current: None\nNext: MCP", "#666"],
    ];
    for (const [i, [label]] of steps.entries()) {
      await waitFor(async () => (await button().getAttribute("aria-label")) === label, { what: label });
      if (i < steps.length - 1) await button().click();
    }
    const colour = await button().locator(".log-dot").evaluate((e) => getComputedStyle(e).backgroundColor);
    assert.equal(colour, "rgb(102, 102, 102)");
  });

  test("removing a tool takes it out of the page and the client file", async () => {
    await row("local").getByRole("button", { name: "Remove Tool" }).click();
    const dialog = s.page.getByRole("dialog", { name: "Remove Tool" });
    await visible(dialog.getByText("Are you sure you want to remove local?"));
    await dialog.getByRole("button", { name: "Remove" }).click();
    await hidden(row("local"));
    assert.equal(entry("local"), undefined);
  });

  test("hiding the application takes it off the list until hidden ones are shown", async () => {
    await cursor().getByRole("button", { name: "Hide App" }).click();
    const dialog = s.page.getByRole("dialog", { name: "Hide App" });
    await visible(dialog);
    await s.page.keyboard.press("Enter");
    await hidden(cursor());
    await s.page.getByLabel("Show hidden apps").check();
    await visible(cursor().getByText("(hidden)"));
    await cursor().getByRole("button", { name: "Unhide App" }).click();
    await hidden(cursor().getByText("(hidden)"));
  });

  test("Edit App Name renames the application and refuses an empty name", async () => {
    await cursor().getByRole("button", { name: "Edit App Name" }).click();
    const dialog = s.page.getByRole("dialog", { name: "Edit App Name" });
    const field = dialog.getByRole("textbox", { name: "Display name" });
    assert.equal(await field.inputValue(), "Cursor");
    await field.fill("  ");
    await dialog.getByRole("button", { name: "Save" }).click();
    await visible(dialog.getByText("Display name cannot be empty."));
    await field.fill("My Editor");
    await field.press("Enter");
    await hidden(dialog);
    await visible(s.page.getByRole("region", { name: "My Editor" }));
    const apps = (await s.host.call("GetSystemConfig", [true])).apps;
    assert.deepEqual(apps.map((a) => [a.name, a.displayName]), [["Cursor", "My Editor"]]);
  });
});
