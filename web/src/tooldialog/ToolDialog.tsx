import { CloseMark, Dialog } from "../ui/Dialog";
import { ClaudeWarning } from "./ClaudeWarning";
import { Field } from "./Field";
import { RowsEditor, ValuesEditor } from "./RowsEditor";
import type { ToolForm } from "./rules";
import { SpacesBlock } from "./SpacesBlock";
import { useToolDialog } from "./useToolDialog";

export interface ToolDialogOpening extends ToolForm {
  edit: boolean;
  appName: string;
  toolName: string;
  toolId: string;
  existingNames: string[];
}

export interface Props {
  opening: ToolDialogOpening;
  loading: boolean;
  setLoading: (v: boolean) => void;
  onClose: () => void;
  onSaved: () => void;
  // A text to show on the page after the dialog has closed.
  onNotice?: (text: string) => void;
}

export function ToolDialog(props: Props) {
  const { opening, loading, onClose } = props;
  const {
    form, toolName, messages, generalError, online, bodyRef, refs, isClaude, patch, onField, save, pickSpace, disabled,
    title, onEnter,
  } = useToolDialog(props);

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
