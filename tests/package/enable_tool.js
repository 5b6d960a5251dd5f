// The page's part of the clean-system test (KESTRUNE_TEST_SCRIPT): what a
// user does in the window, enabling the fixture Cursor file's tool. Each
// scan gives a tool that is not enabled a new identifier, and the page runs
// scans of its own as it opens, so the tool is looked up again until the
// switch holds.
const findTool = async () => {
  const config = await kestrune.GetSystemConfig(false);
  const tools = (config.apps ?? []).flatMap((app) =>
    (app.configFiles ?? []).flatMap((file) => (file.tools ?? []).map((tool) => ({ path: file.path, ...tool }))),
  );
  return tools.find((t) => t.name === "everything" && t.path.endsWith(".cursor/mcp.json"));
};
await kestrune.Scan(true);
let lastError = "";
for (let attempt = 0; attempt < 40; attempt++) {
  const tool = await findTool();
  // A scan between the look-up and the switch renames the tool ("tool not
  // found: <old id>"): look it up again.
  if (tool) await kestrune.ToggleTool(tool.toolId, true).catch((e) => (lastError = String(e)));
  const now = await findTool();
  if (now?.isHijacked) return { toolId: now.toolId, installation: await kestrune.GetInstallation() };
  await new Promise((resolve) => setTimeout(resolve, 250));
}
return { error: `the Cursor file's tool could not be enabled${lastError ? `: ${lastError}` : ""}` };
