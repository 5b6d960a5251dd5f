import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { checkAnswered, checkFailed, checkStarted, kInitialUpdateState, releasedLine } from "../../src/about/update";
import { dispatchForTesting } from "../../src/bridge/transport";
import { AboutPage } from "../../src/pages/AboutPage";
import { SettingsPage } from "../../src/pages/SettingsPage";
import { authUrlFrom, userFrom } from "../../src/settings/account";

// Answers the page's calls as the development host would: op -> body, or
// an Error for a failed call.
function backend(answers: Record<string, (args: unknown[]) => unknown>) {
  const calls: Array<[string, unknown[]]> = [];
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    const op = url.replace("/call/", "");
    const args = JSON.parse(String(init.body)) as unknown[];
    calls.push([op, args]);
    const answer = answers[op]?.(args);
    if (answer instanceof Error) return new Response(JSON.stringify({ error: answer.message }), { status: 500 });
    return new Response(JSON.stringify(answer ?? null), { status: 200 });
  });
  return calls;
}

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe("account rules", () => {
  it("takes a user only from answers with an e-mail", () => {
    const cases = [
      { in: { email: "a@b.c", picture: "p.png" }, out: { email: "a@b.c", picture: "p.png" } },
      { in: { email: "a@b.c", tokens: { access_token: "" } }, out: { email: "a@b.c", picture: undefined } },
      { in: { email: "" }, out: null },
      { in: { status: "not signed in" }, out: null },
      { in: { error: "exchange failed" }, out: null },
      { in: null, out: null },
      { in: "text", out: null },
    ];
    for (const c of cases) expect(userFrom(c.in), JSON.stringify(c.in)).toEqual(c.out);
    expect(authUrlFrom({ auth_url: "https://id.example/authorize?x=1" })).toBe("https://id.example/authorize?x=1");
    expect(authUrlFrom({ auth_url: "" })).toBeNull();
    expect(authUrlFrom({})).toBeNull();
  });
});

describe("update check rules", () => {
  const offer = { version: "1.3.0", release_date: "2026-12-01", url: "https://example.test/dl" };

  it("moves through each outcome, keeping an earlier offer through a failure", () => {
    let s = checkStarted(kInitialUpdateState);
    expect(s.checking).toBe(true);
    s = checkAnswered(s, offer);
    expect([s.status, s.update]).toEqual(["update-available", offer]);
    s = checkFailed(checkStarted(s));
    expect([s.status, s.update, s.error, s.checking]).toEqual(["none", offer, "Could not check for updates. Try again later.", false]);
    s = checkAnswered(checkStarted(s), null);
    expect([s.status, s.update, s.error]).toEqual(["up-to-date", null, null]);
  });

  it("writes the release line even without a date", () => {
    expect(releasedLine(offer)).toBe("Version 1.3.0 (released 2026-12-01)");
    expect(releasedLine({ ...offer, release_date: "" })).toBe("Version 1.3.0 (released )");
  });
});

describe("settings page", () => {
  it("shows Sign In when signed out and stays signed out on an error event", async () => {
    backend({ ManageCloudUser: () => ({ status: "not signed in" }), GetStartAtLogin: () => new Error("unknown operation") });
    render(<SettingsPage />);
    await screen.findByText("Sign In");
    expect(screen.getByText("Kestrune Account")).toBeTruthy();
    await screen.findByText("unknown operation");
    act(() => dispatchForTesting("cloud-user-updated", { email: "me@example.test", picture: "" }));
    expect(screen.getByText("me@example.test")).toBeTruthy();
    act(() => dispatchForTesting("cloud-user-updated", { error: "code exchange failed" }));
    expect(screen.getByText("Sign In")).toBeTruthy();
  });

  it("shows each failure's own text", async () => {
    const cases = [
      {
        status: () => new Error("the keyring cannot be reached"),
        signin: () => ({}),
        click: null,
        text: "Failed to fetch user status: the keyring cannot be reached",
      },
      { status: () => ({ status: "not signed in" }), signin: () => ({}), click: "Sign In", text: "Failed to get auth URL" },
      {
        status: () => ({ status: "not signed in" }),
        signin: () => new Error("sign-in is not configured"),
        click: "Sign In",
        text: "Sign in failed: sign-in is not configured",
      },
    ];
    for (const c of cases) {
      backend({ ManageCloudUser: (args) => (args[0] === "status" ? c.status() : c.signin()), GetStartAtLogin: () => false });
      render(<SettingsPage />);
      if (c.click) fireEvent.click(await screen.findByText(c.click));
      await screen.findByText(c.text);
      cleanup();
    }
  });

  it("signs out", async () => {
    const calls = backend({
      ManageCloudUser: (args) => (args[0] === "status" ? { email: "me@example.test", picture: "p.png" } : { status: "signed out" }),
      GetStartAtLogin: () => true,
    });
    render(<SettingsPage />);
    expect((await screen.findByAltText("User")).getAttribute("src")).toBe("p.png");
    fireEvent.click(screen.getByText("Sign Out"));
    await screen.findByText("Sign In");
    expect(calls.map((c) => c[1])).toContainEqual(["signout", ""]);
  });
});

describe("the alert answer limit", () => {
  it("shows the stored limit, saves a new one and shows a refusal's own text", async () => {
    let stored = 300;
    const calls = backend({
      ManageCloudUser: () => ({ status: "not signed in" }),
      GetStartAtLogin: () => false,
      GetAlertAnswerLimit: () => stored,
      SetAlertAnswerLimit: (args) => {
        const seconds = args[0] as number;
        if (seconds < 1 || seconds > 86400) return new Error("the answer limit must be between 1 and 86400 seconds");
        stored = seconds;
        return null;
      },
    });
    render(<SettingsPage />);
    const field = (await screen.findByLabelText("Refuse an unanswered alert after (seconds)")) as HTMLInputElement;
    await vi.waitFor(() => expect(field.value).toBe("300"));
    const save = screen.getByText("Save") as HTMLButtonElement;
    expect(save.disabled).toBe(true);

    const cases = [
      { typed: "60", error: null, stored: 60 },
      { typed: "0", error: "the answer limit must be between 1 and 86400 seconds", stored: 60 },
      { typed: "1.5", error: "the answer limit must be a whole number of seconds", stored: 60 },
      { typed: "5", error: null, stored: 5 },
    ];
    for (const c of cases) {
      fireEvent.change(field, { target: { value: c.typed } });
      fireEvent.click(save);
      if (c.error) {
        await screen.findByText(c.error);
      } else {
        // Saved: the field is usable again and Save has nothing new to save.
        await vi.waitFor(() => expect([field.disabled, save.disabled], c.typed).toEqual([false, true]));
        expect(screen.queryByText(/the answer limit/), c.typed).toBeNull();
      }
      expect(stored, c.typed).toBe(c.stored);
      expect(field.value, c.typed).toBe(c.typed);
    }
    expect(calls.filter((c) => c[0] === "SetAlertAnswerLimit").map((c) => c[1])).toEqual([[60], [0], [5]]);
  });
});

describe("where a new method of an approved tool starts", () => {
  it("shows the stored choice, saves another and goes back on a refusal", async () => {
    let stored = "Always Ask";
    const calls = backend({
      ManageCloudUser: () => ({ status: "not signed in" }),
      GetStartAtLogin: () => false,
      GetAlertAnswerLimit: () => 300,
      GetNewMethodPolicy: () => stored,
      SetNewMethodPolicy: (args) => {
        if (args[0] === "Blocked") return new Error("the settings could not be saved");
        stored = args[0] as string;
        return null;
      },
    });
    render(<SettingsPage />);
    const select = (await screen.findByLabelText("New methods of an approved tool start at")) as HTMLSelectElement;
    await vi.waitFor(() => expect([select.value, select.disabled]).toEqual(["Always Ask", false]));
    expect([...select.options].map((o) => o.value)).toEqual(["Always Approve", "Always Ask", "Blocked"]);
    const cases = [
      { chosen: "Always Approve", shown: "Always Approve", error: null },
      { chosen: "Blocked", shown: "Always Approve", error: "the settings could not be saved" },
      { chosen: "Always Ask", shown: "Always Ask", error: null },
    ];
    for (const c of cases) {
      fireEvent.change(select, { target: { value: c.chosen } });
      if (c.error) await screen.findByText(c.error);
      await vi.waitFor(() => expect([select.value, select.disabled], c.chosen).toEqual([c.shown, false]));
      if (!c.error) expect(screen.queryByText("the settings could not be saved")).toBeNull();
    }
    expect(stored).toBe("Always Ask");
    expect(calls.filter((c) => c[0] === "SetNewMethodPolicy").map((c) => c[1])).toEqual([
      ["Always Approve"],
      ["Blocked"],
      ["Always Ask"],
    ]);
  });
});

describe("about page", () => {
  it("shows the version, an offer, then a failure beside the earlier offer", async () => {
    let answer: () => unknown = () => ({ version: "9.0.0", release_date: "", url: "https://example.test/dl" });
    backend({ GetCurrentVersion: () => "1.2.3", CheckForUpdates: () => answer() });
    render(<AboutPage />);
    await screen.findByText("Version 1.2.3");
    fireEvent.click(screen.getByText("Check for Updates"));
    await screen.findByText("New Version Available!");
    expect(screen.getByText("Version 9.0.0 (released )")).toBeTruthy();
    answer = () => new Error("failed to fetch version info: status code 404");
    fireEvent.click(screen.getByText("Check for Updates"));
    await screen.findByText("Could not check for updates. Try again later.");
    expect(screen.getByText("New Version Available!")).toBeTruthy();
    answer = () => null;
    fireEvent.click(screen.getByText("Check for Updates"));
    await screen.findByText("\u2713 You're running the latest version!");
    expect(screen.queryByText("New Version Available!")).toBeNull();
  });

  it("names how each kind of installation is updated", async () => {
    const offer = { version: "9.0.0", release_date: "2027-01-02", url: "https://example.test/dl" };
    const cases = [
      { installation: { program: "/usr/bin/kestrune", packaged: true }, packaged: true, line: null },
      {
        installation: { program: "/home/dev/kestrune/build-release/src/kestrune", packaged: false },
        packaged: false,
        line: "Running from a build folder: /home/dev/kestrune/build-release/src/kestrune",
      },
    ];
    for (const c of cases) {
      backend({ GetCurrentVersion: () => "1.2.3", CheckForUpdates: () => offer, GetInstallation: () => c.installation });
      render(<AboutPage />);
      await screen.findByText("Version 1.2.3");
      if (c.line) await screen.findByText(c.line);
      fireEvent.click(screen.getByText("Check for Updates"));
      await screen.findByText("New Version Available!");
      const packagedText = "installed from a package: update with your package manager";
      if (c.packaged) await screen.findByText(packagedText);
      else expect(screen.queryByText(packagedText)).toBeNull();
      expect(screen.getByText("Download Update ↓")).toBeTruthy();
      expect(document.querySelector(".about-installation") !== null).toBe(c.line !== null);
      // A packaged install names the step before removing it.
      const removing = screen.queryByText(/run kestrune --restore-all/);
      expect(removing !== null).toBe(c.packaged);
      cleanup();
    }
  });
  it("offers a build the installed program for its entries, and says what came of it where it was asked", async () => {
    const build = "/home/dev/kestrune/build/src/kestrune";
    const button = "Use /usr/bin/kestrune in enabled tools";
    const shown = [
      { installation: { program: "/usr/bin/kestrune", packaged: true, installed: "" }, offered: false },
      { installation: { program: build, packaged: false, installed: "" }, offered: false },
      { installation: { program: build, packaged: false, installed: "/usr/bin/kestrune" }, offered: true },
    ];
    for (const c of shown) {
      backend({ GetCurrentVersion: () => "1.2.3", GetInstallation: () => c.installation });
      render(<AboutPage />);
      await screen.findByText("Version 1.2.3");
      if (c.offered) await screen.findByText("The package is installed: /usr/bin/kestrune");
      expect(screen.queryByText(button) !== null).toBe(c.offered);
      cleanup();
    }

    const answers: unknown[] = [2, 1, 0, new Error("0 changed, 1 not: /home/u/.cursor/mcp.json: invalid json")];
    const calls = backend({
      GetCurrentVersion: () => "1.2.3",
      GetInstallation: () => shown[2].installation,
      UseInstalledProgram: () => answers.shift(),
    });
    render(<AboutPage />);
    const offer = await screen.findByText(button);
    const results = [
      { text: "2 entries now name /usr/bin/kestrune", failed: false },
      { text: "1 entry now names /usr/bin/kestrune", failed: false },
      { text: "No enabled tool's entry names this build", failed: false },
      { text: "0 changed, 1 not: /home/u/.cursor/mcp.json: invalid json", failed: true },
    ];
    for (const r of results) {
      fireEvent.click(offer);
      const line = await screen.findByText(r.text);
      // Beside the button the user pressed.
      expect(line.closest(".about-installed")).toBe(offer.closest(".about-installed"));
      expect(line.className).toBe(r.failed ? "about-error" : "about-uptodate");
    }
    expect(calls.filter((c) => c[0] === "UseInstalledProgram")).toHaveLength(4);
  });
});
