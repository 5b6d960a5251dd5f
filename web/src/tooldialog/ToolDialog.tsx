import { useEffect, useRef, useState } from "react";
import { AddTool, EditToolConfiguration, GetSpaceAPIKey } from "../bridge/api";
import type { Space } from "../bridge/types";
import { CloseMark, Dialog } from "../ui/Dialog";
import { RowsEditor, ValuesEditor } from "./RowsEditor";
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
import { SpacesBlock } from "./SpacesBlock";

export interface ToolDialogOpening extends ToolForm {
  edit: boolean;
  appName: string;
  toolName: string;
  toolId: string;
  existingNames: string[];
}

interface Props {
  opening: ToolDialogOpening;
  loading: boolean;
  setLoading: (v: boolean) => void;
  onClose: () => void;
  onSaved: () => void;
  // A text to show on the page after the dialog has closed.
  onNotice?: (text: string) => void;
}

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

function ClaudeWarning() {
  return (
    <div className="claude-warning">
      <b>{"\u26A0\uFE0F"} Warning:</b>
      <div>For Claude to work:</div>
      <div>1. You might need to restart Claude for the change to take effect.</div>
      <div>2. Connecting to MCP (streamable-http) servers is possible using the STDIO proxy.</div>
    </div>
  );
}

export function ToolDialog({ opening, loading, setLoading, onClose, onSaved, onNotice }: Props) {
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

  return (
    <Dialog label={title} width={500} className="tool-dialog" onEscape={onClose} onEnter={onEnter}>
      {generalError && <div className="error-text general-error">{generalError}</div>}
      <div className="dialog-head">
        <h2>{title}</h2>
        <CloseMark onClick={onClose} />
      </div>
      <div className="tool-dialog-body" ref={bodyRef}>
        {isClaude && <ClaudeWarning />}
        {!opening.edit && (
          <Field label="Tool Name" message={messages.toolName}>
            <input ref={refs.toolName} className={`field ${messages.toolName ? "field-bad" : ""}`} aria-label="Tool Name"
              value={toolName} onChange={(e) => onField("toolName", e.target.value)} />
          </Field>
        )}
        <div className="field-label">Type</div>
        <div className="type-choice" role="radiogroup" aria-label="Type">
          {(["url", "command"] as const).map((t) => (
            <label key={t}>
              <input type="radio" name="tool-type" checked={form.type === t} onChange={() => patch({ type: t })} />
              {t === "url" ? "URL" : "Command"}
            </label>
          ))}
        </div>
        {form.type === "url" ? (
          <>
            {online && <SpacesBlock initialUrl={opening.url} onPick={pickSpace} />}
            <Field label="URL" message={messages.url}>
              <input ref={refs.url} className={`field ${messages.url ? "field-bad" : ""}`} aria-label="URL"
                value={form.url} onChange={(e) => onField("url", e.target.value)} />
            </Field>
            <label className="check-line">
              <input type="checkbox" checked={form.isStdioForced} onChange={(e) => patch({ isStdioForced: e.target.checked })} />
              Proxy via STDIO
            </label>
            <RowsEditor title="HTTP Headers" rows={form.headers} onChange={(headers) => patch({ headers })}
              keyHolder="Header Name" valueHolder="Header Value" addLabel="Add HTTP Header" />
          </>
        ) : (
          <>
            <Field label="Command" message={messages.command}>
              <input ref={refs.command} className={`field ${messages.command ? "field-bad" : ""}`} aria-label="Command"
                value={form.command} onChange={(e) => onField("command", e.target.value)} />
            </Field>
            <ValuesEditor title="Arguments" values={form.args} onChange={(args) => patch({ args })} addLabel="Add Argument" />
            <RowsEditor title="Environment Variables" rows={form.env} onChange={(env) => patch({ env })}
              keyHolder="Key" valueHolder="Value" addLabel="Add Environment Variable" />
          </>
        )}
      </div>
      <div className="dialog-buttons">
        <button type="button" className="button-grey" onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="button-green" disabled={disabled} onClick={() => void save()}>
          {loading ? "Saving..." : opening.edit ? "Save Changes" : "Add Tool"}
        </button>
      </div>
    </Dialog>
  );
}

function Field({ label, message, children }: { label: string; message?: string; children: React.ReactNode }) {
  return (
    <div className="field-block">
      <div className="field-label">{label}</div>
      {children}
      {message && <div className="field-message">{message}</div>}
    </div>
  );
}
