import type { AppEntry, KestruneConfig, ToolInfo } from "../bridge/types";
import { toolsOf } from "../main/rules";
import type { ToolDialogOpening } from "../tooldialog/ToolDialog";
import { objectToRows } from "../tooldialog/rules";

export type AppDialog = { kind: "add" } | { kind: "rename" | "hide"; app: AppEntry } | null;

export function toolName(config: KestruneConfig | null, toolId: string): string {
  for (const app of config?.apps ?? []) for (const { tool } of toolsOf(app)) if (tool.toolId === toolId) return tool.name;
  return toolId;
}

export function addOpening(app: AppEntry): ToolDialogOpening {
  return {
    edit: false, appName: app.name, toolName: "", toolId: "", type: "url", url: "", command: "", args: [], env: [], headers: [],
    isStdioForced: app.name.toLowerCase() === "claude", existingNames: toolsOf(app).map((r) => r.tool.name),
  };
}

export function editOpening(app: AppEntry, tool: ToolInfo): ToolDialogOpening {
  const s = tool.server;
  return {
    edit: true, appName: app.name, toolName: tool.name, toolId: tool.toolId, type: s.url ? "url" : "command",
    url: s.url ?? "", command: s.command ?? "", args: s.args ?? [], env: objectToRows(s.env), headers: objectToRows(s.headers),
    isStdioForced: tool.isStdioForced, existingNames: [],
  };
}
