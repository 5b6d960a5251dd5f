// The About page's version and update check against a manifest server of
// the test's own, and the account card's signed-out view and its sign-in
// request, all through the development host and the real backend.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, makeHome, repoRoot, startDevhost } from "./harness.mjs";

const kTimeout = 30000;

// The version CMake gives the build.
function buildVersion() {
  const m = /project\(kestrune VERSION ([0-9.]+)/.exec(readFileSync(join(repoRoot, "CMakeLists.txt"), "utf8"));
  return m[1];
}

// Serves the update manifest; the test changes what it answers.
async function startManifestServer() {
  const state = { status: 200, entry: null };
  const server = createServer((req, res) => {
    if (req.url !== "/downloads/latest.json") {
      res.writeHead(200, { "Content-Type": "text/plain" }).end("the download page");
      return;
    }
    const entry = state.entry;
    res.writeHead(state.status, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ darwin: entry, linux: entry, windows: { version: "0.0.1", release_date: "", url: "" } }));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const base = `http://127.0.0.1:${server.address().port}`;
  return { base, state, stop: () => new Promise((r) => server.close(r)) };
}

describe("about and settings pages", () => {
  let home;
  let host;
  let browser;
  let manifest;
  const page = () => browser.page;
  const visible = (locator) => locator.waitFor({ state: "visible", timeout: kTimeout });
  const goTo = (label) => page().getByRole("button", { name: label, exact: true }).first().click();

  before(async () => {
    manifest = await startManifestServer();
    home = makeHome();
    home.env.KESTRUNE_UPDATE_MANIFEST_URL = `${manifest.base}/downloads/latest.json`;
    host = await startDevhost(home);
    browser = await launchBrowser(home.root);
    // Addresses the page hands to the system browser stay inside the test.
    await browser.context.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.fulfill({ status: 200, body: "outside" }));
    await page().goto(host.url);
  });
  after(async () => {
    await browser?.close();
    await host?.stop();
    home?.remove();
    await manifest?.stop();
  });

  test("the about page shows the build's version and each outcome of the check", async () => {
    await goTo("About");
    await visible(page().getByText(`Version ${buildVersion()}`, { exact: true }));
    const check = page().getByRole("button", { name: "Check for Updates" });

    const download = `${manifest.base}/download-page`;
    manifest.state.entry = { version: "99.1", release_date: "2026-12-01", url: download };
    await check.click();
    await visible(page().getByText("New Version Available!"));
    await visible(page().getByText("Version 99.1.0 (released 2026-12-01)"));

    const opened = browser.context.waitForEvent("page", { timeout: kTimeout });
    await page().getByRole("button", { name: "Download Update ↓" }).click();
    const tab = await opened;
    await tab.waitForURL(download, { timeout: kTimeout });
    await tab.close();

    manifest.state.status = 500;
    await check.click();
    await visible(page().getByText("Could not check for updates. Try again later."));
    assert.equal(await page().getByText("New Version Available!").isVisible(), true);

    manifest.state.status = 200;
    manifest.state.entry = { version: buildVersion(), release_date: "", url: download };
    await check.click();
    await visible(page().getByText("\u2713 You're running the latest version!"));
    assert.equal(await page().getByText("New Version Available!").count(), 0);
    assert.equal(await page().getByText("Could not check for updates. Try again later.").count(), 0);
  });

  test("the about page says a program outside the installed layout runs from a build folder", async () => {
    await goTo("About");
    // The development host rewrites entries to the kestrune built beside it.
    await visible(page().getByText(/^Running from a build folder: \/.*\/src\/kestrune$/));
    assert.equal(await page().getByText("installed from a package: update with your package manager").count(), 0);
  });

  test("the account card shows the signed-out view and asks for the sign-in address", async () => {
    await goTo("Settings");
    await visible(page().getByText("Kestrune Account"));
    const signIn = page().getByRole("button", { name: "Sign In" });
    await visible(signIn);
    const request = page().waitForRequest((r) => r.url().endsWith("/call/ManageCloudUser") && r.postData() === '["signin",""]');
    const response = page().waitForResponse((r) => r.url().endsWith("/call/ManageCloudUser") && r.request().postData() === '["signin",""]');
    const opened = browser.context.waitForEvent("page", { timeout: kTimeout }).catch(() => null);
    await signIn.click();
    await request;
    const answer = await response;
    const body = await answer.json();
    if (answer.ok() && body?.auth_url) {
      // With the cloud account built in, the address goes to the browser.
      const tab = await opened;
      await tab.waitForURL(body.auth_url, { timeout: kTimeout });
    } else {
      await visible(page().getByText("Sign in failed"));
    }
    await visible(signIn);
  });

  test("the alert answer limit is stored by the backend, and a refused one says why", async () => {
    const field = page().getByLabel("Refuse an unanswered alert after (seconds)");
    await visible(field);
    await page().waitForFunction(() => document.querySelector(".settings-limit")?.value === "300");
    const save = page().locator(".settings-limit-save");
    for (const c of [
      { typed: "0", ok: false },
      { typed: "45", ok: true },
    ]) {
      await field.fill(c.typed);
      const answer = page().waitForResponse((r) => r.url().endsWith("/call/SetAlertAnswerLimit"));
      await save.click();
      const res = await answer;
      assert.equal(res.ok(), c.ok, c.typed);
      if (!c.ok) await visible(page().getByText("the answer limit must be between 1 and 86400 seconds", { exact: true }));
    }
    await page().waitForFunction(() => document.querySelector(".settings-limit-save")?.disabled === true);
    // The backend keeps it: a fresh page reads the new limit back.
    await page().reload();
    await goTo("Settings");
    await page().waitForFunction(() => document.querySelector(".settings-limit")?.value === "45", null, {
      timeout: kTimeout,
    });
  });

  test("the start-at-login switch stays usable when the backend refuses it", async () => {
    const toggle = page().getByRole("switch", { name: "Start Kestrune at login" });
    await visible(toggle);
    const before = await toggle.isChecked();
    const answer = page().waitForResponse((r) => r.url().endsWith("/call/SetStartAtLogin"));
    await toggle.click();
    const res = await answer;
    if (res.ok()) {
      await page().waitForFunction((want) => document.querySelector(".settings-switch")?.checked === want, !before);
    } else {
      const text = (await res.json()).error;
      await visible(page().getByText(text, { exact: true }));
      assert.equal(await toggle.isChecked(), before);
      assert.equal(await toggle.isEnabled(), true);
    }
  });
});
