import { useEffect, useRef, useState } from "react";
import { AddTool, EditToolConfiguration, GetSpaceAPIKey } from "../bridge/api";
import type { Space } from "../bridge/types";
import {
  buildServer,
  cleanField,
  type FieldKind,
  isDuplicateName,
  keptDespite,
  nameAfterSpace,
  spaceUrl,
  type ToolForm,
  withAuthorization,
} from "./rules";
import type { Props } from "./ToolDialog";

type Messages = Partial<Record<FieldKind, string>>;

function useOnline() {
  const [online, setOnline] = useState(typeof navigator === "undefined" ? true : navigator.onLine);
  useEffect(() => {
    const up = () => setOnline(true);
    const down = () => setOnline(false);
    window.addEventListener("online", up);
    window.addEventListener("offline", down);
    return () => {
      window.removeEventListener("online", up);
      window.removeEventListener("offline", down);
    };
  }, []);
  return online;
}

// The tool dialog's form, its field messages and its saving; the dialog
// itself only lays them out.
export function useToolDialog({ opening, loading, setLoading, onClose, onSaved, onNotice }: Props) {
  const [form, setForm] = useState<ToolForm>(opening);
  const [toolName, setToolName] = useState(opening.toolName);
  const [messages, setMessages] = useState<Messages>({});
  const [generalError, setGeneralError] = useState("");
  const online = useOnline();
  const bodyRef = useRef<HTMLDivElement>(null);
  const refs = { toolName: useRef<HTMLInputElement>(null), url: useRef<HTMLInputElement>(null), command: useRef<HTMLInputElement>(null) };
  const isClaude = opening.appName.toLowerCase() === "claude";

  useEffect(() => {
    const target = !opening.edit ? refs.toolName : opening.type === "url" ? refs.url : refs.command;
    const timer = setTimeout(() => target.current?.focus(), 100);
    return () => clearTimeout(timer);
  }, []);

  const patch = (p: Partial<ToolForm>) => setForm((f) => ({ ...f, ...p }));
  const setMessage = (kind: FieldKind, text: string) => setMessages((m) => ({ ...m, [kind]: text }));

  const onField = (kind: FieldKind, value: string) => {
    const cleaned = cleanField(kind, value);
    let message = cleaned.message;
    if (kind === "toolName") {
      setToolName(cleaned.value);
      if (!message && !opening.edit && isDuplicateName(cleaned.value, opening.existingNames)) {
        message = "A tool with this name already exists.";
      }
    } else {
      patch({ [kind]: cleaned.value });
    }
    setMessage(kind, message);
  };

  const focusLater = (kind: FieldKind) =>
    setTimeout(() => {
      if (kind === "toolName") bodyRef.current?.scrollTo?.({ top: 0 });
      refs[kind].current?.focus();
    }, 100);

  const validate = (): boolean => {
    if (!opening.edit && isDuplicateName(toolName, opening.existingNames)) {
      setMessage("toolName", "A tool with this name already exists.");
      focusLater("toolName");
      return false;
    }
    const checks: [FieldKind, boolean, string][] = [
      ["toolName", toolName.trim() === "", "Tool name is required."],
      ["url", form.type === "url" && form.url.trim() === "", "URL is required."],
      ["command", form.type === "command" && form.command.trim() === "", "Command is required."],
    ];
    const next: Messages = { ...messages };
    let firstBad: FieldKind | undefined;
    for (const [kind, bad, text] of checks) {
      const checked = kind === "toolName" || form.type === kind;
      if (!checked) continue;
      if (bad) {
        next[kind] = text;
        firstBad ??= kind;
      } else if (next[kind] === text) {
        next[kind] = "";
      }
    }
    setMessages(next);
    if (firstBad) focusLater(firstBad);
    return !firstBad;
  };

  const save = async () => {
    if (loading || !validate()) return;
    setLoading(true);
    setGeneralError("");
    const { server, isStdioForced } = buildServer(form);
    try {
      if (opening.edit) await EditToolConfiguration(opening.toolId, server, isStdioForced);
      else await AddTool(opening.appName, toolName, server, isStdioForced);
      setLoading(false);
      onClose();
      onSaved();
    } catch (err) {
      const text = String(err);
      if (keptDespite(text)) {
        setLoading(false);
        onClose();
        onSaved();
        onNotice?.(`Tool '${toolName}' was saved, but ${text}`);
        return;
      }
      setGeneralError(`Failed to save tool: ${text}`);
      setLoading(false);
      setTimeout(() => bodyRef.current?.scrollTo?.({ top: 0 }), 100);
    }
  };

  const pickSpace = async (space: Space, spaces: Space[]) => {
    patch({ url: spaceUrl(space) });
    setMessage("url", "");
    if (!opening.edit) setToolName((n) => nameAfterSpace(n, space, spaces));
    try {
      const key = await GetSpaceAPIKey(space.id);
      setForm((f) => ({ ...f, headers: withAuthorization(f.headers, key) }));
    } catch (err) {
      setGeneralError(`The space's API key could not be read: ${String(err)}`);
    }
  };

  const disabled =
    loading || toolName === "" || (form.type === "url" && form.url === "") || (form.type === "command" && form.command === "");
  const title = opening.edit ? `Edit Tool ${opening.toolName} of ${opening.appName}` : `Add Tool to ${opening.appName}`;
  const onEnter = () => void save();

  return {
    form, toolName, messages, generalError, online, bodyRef, refs, isClaude, patch, onField, save, pickSpace, disabled,
    title, onEnter,
  };
}
