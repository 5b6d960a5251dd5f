import { X } from "lucide-react";
import { Dialog } from "../ui/Dialog";
import { Hint } from "../ui/Hint";
import { type ArgumentRule, kPolicies, type ToolMethod } from "../bridge/types";
import { MethodReview } from "./DefinitionReview";
import { RulesSection } from "../rules/RulesSection";
import { paramsText, sortedMethods, type PingOutcome } from "./rules";

export interface PingState {
  toolName: string;
  waiting: boolean;
  outcome?: PingOutcome;
}

export function PingDialog({ state, onClose }: { state: PingState; onClose: () => void }) {
  const failed = !state.waiting && !!state.outcome?.failed;
  const title = failed ? "Ping Failed" : "Ping Successful";
  const o = state.outcome;
  return (
    <Dialog label={title} width={400} className="ping-box" onEscape={onClose} onEnter={onClose}>
      <h2>{title}</h2>
      {state.waiting ? (
        <div className="ping-wait">
          <div className="ring" aria-hidden="true" />
          <div>Pinging server...</div>
        </div>
      ) : (
        <div className="ping-result">
          <div>
            <b>Tool:</b> {state.toolName}
          </div>
          {o?.failed ? (
            <div>
              <b>Error:</b> <span className="ping-error">{o.text}</span>
            </div>
          ) : (
            <>
              <div>
                <b>Server:</b> {o?.serverName || "Unknown"}
              </div>
              <div>
                <b>Version:</b> {o?.serverVersion || "Unknown"}
              </div>
            </>
          )}
          {o?.redirect && (
            <div>
              <b>Redirect URL:</b> <span className="ping-redirect">{o.redirect}</span>
            </div>
          )}
        </div>
      )}
      <div className="dialog-buttons centred">
        <button type="button" className="button-green" onClick={onClose}>
          OK
        </button>
      </div>
    </Dialog>
  );
}

interface RemoveProps {
  toolName: string;
  loading: boolean;
  error?: string;
  onRemove: () => void;
  onClose: () => void;
}

export function RemoveDialog({ toolName, loading, error, onRemove, onClose }: RemoveProps) {
  return (
    <Dialog label="Remove Tool" width={400} onEscape={onClose} onEnter={() => !loading && onRemove()}>
      <h2>Remove Tool</h2>
      <p>
        Are you sure you want to remove <b>{toolName}</b>?
      </p>
      {error && (
        <p className="error-text" role="alert">
          {error}
        </p>
      )}
      <div className="dialog-buttons">
        <button type="button" className="button-grey" onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="button-red" disabled={loading} onClick={onRemove}>
          {loading ? "Removing..." : "Remove"}
        </button>
      </div>
    </Dialog>
  );
}

interface PolicyProps {
  toolName: string;
  // Given, a held method's change can be accepted from the dialog.
  toolId?: string;
  onAccepted?: () => void;
  methods: ToolMethod[] | null;
  error?: string;
  // The tool's switch for methods the server marks read-only.
  readOnlyWithoutAsking: boolean;
  onReadOnlyWithoutAsking: (on: boolean) => void;
  onPolicy: (method: string, policy: string) => void;
  onClose: () => void;
  // The tool's rules on arguments, and their edits; the section shows only
  // with these given.
  rules?: ArgumentRule[];
  onSaveRule?: (index: number, rule: ArgumentRule) => Promise<string>;
  onRemoveRule?: (index: number) => Promise<string>;
  // Every method of the tool Always Approve.
  onApproveEveryMethod?: () => void;
}

// The same test the gateway makes: read-only, and not destructive.
function marksReadOnly(m: ToolMethod): boolean {
  return m.readOnlyHint === true && m.destructiveHint !== true;
}

export function PolicyDialog({
  toolName,
  toolId,
  onAccepted,
  methods,
  error,
  readOnlyWithoutAsking,
  onReadOnlyWithoutAsking,
  onPolicy,
  onClose,
  rules,
  onSaveRule,
  onRemoveRule,
  onApproveEveryMethod,
}: PolicyProps) {
  const rows = sortedMethods(methods);
  const hinted = rows.filter(marksReadOnly);
  const title = "Configure Policies for Methods of " + toolName;
  return (
    <Dialog label={title} className="policy-box" onEscape={onClose}>
      <div className="dialog-head">
        <h2>{title}</h2>
        <Hint text="Close">
          <button type="button" className="close-mark" aria-label="Close" onClick={onClose}>
            <X size={16} />
          </button>
        </Hint>
      </div>
      {error && (
        <p className="error-text" role="alert">
          {error}
        </p>
      )}
      {hinted.length > 0 && (
        <div className="read-only-switch">
          <label>
            <input
              type="checkbox"
              checked={readOnlyWithoutAsking}
              onChange={(e) => onReadOnlyWithoutAsking(e.target.checked)}
            />{" "}
            Run methods marked read-only without asking, even when their policy is Always Ask
          </label>
          <p className="hint-source">The server says these methods only read; nobody checked it.</p>
        </div>
      )}
      {rows.length === 0 ? (
        <p>No methods to display for this tool.</p>
      ) : (
        <table className="policy-table">
          <thead>
            <tr>
              <th style={{ width: "70%" }}>Method</th>
              <th style={{ width: "30%" }}>Policy</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((m) => (
              <tr key={m.name}>
                <td>
                  <div>
                    <b>Name:</b> {m.name}
                    {marksReadOnly(m) && <span className="read-only-mark"> (marked read-only by the server)</span>}
                  </div>
                  <div>
                    <b>Description:</b> {m.description || "None"}
                  </div>
                  <div>
                    <b>Parameters:</b> {paramsText(m.params, "None")}
                  </div>
                  <MethodReview toolId={toolId} method={m} onAccepted={onAccepted} />
                </td>
                <td>
                  <select
                    className="field"
                    aria-label={`Policy for ${m.name}`}
                    value={m.policy}
                    onChange={(e) => onPolicy(m.name, e.target.value)}
                  >
                    {kPolicies.map((p) => (
                      <option key={p} value={p}>
                        {p}
                      </option>
                    ))}
                  </select>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {rows.length > 0 && onApproveEveryMethod && (
        <div className="dialog-buttons">
          <button type="button" className="button-yes" onClick={onApproveEveryMethod}>
            Approve every method of this tool always
          </button>
        </div>
      )}
      {rules && onSaveRule && onRemoveRule && (
        <RulesSection rules={rules} methods={rows.map((m) => m.name)} onSave={onSaveRule} onRemove={onRemoveRule} />
      )}
    </Dialog>
  );
}
