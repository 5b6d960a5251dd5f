import { useEffect, useRef, useState } from "react";
import type { ArgumentRule } from "../bridge/types";
import { RuleEditor } from "./RuleEditor";
import { draftOf, ruleText } from "./ruleDraft";
import "./rules.css";

interface RulesSectionProps {
  rules: ArgumentRule[];
  methods: string[];
  // Each resolves to "" when done, or the reason it was not.
  onSave: (index: number, rule: ArgumentRule) => Promise<string>;
  onRemove: (index: number) => Promise<string>;
}

// The tool's rules on arguments in the policy dialog: each shown as the
// line its events name it by, edited in place or removed; -1 is a new rule.
export function RulesSection({ rules, methods, onSave, onRemove }: RulesSectionProps) {
  const [editing, setEditing] = useState<number | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  // A removed rule's button, or a closed editor, takes the focus with it:
  // it goes to "Add rule", so the keyboard stays inside the dialog.
  const addRef = useRef<HTMLButtonElement>(null);
  const [refocus, setRefocus] = useState(0);
  useEffect(() => {
    if (refocus > 0) addRef.current?.focus();
  }, [refocus]);
  const save = async (rule: ArgumentRule) => {
    if (editing === null) return;
    setBusy(true);
    const failed = await onSave(editing, rule);
    setBusy(false);
    setError(failed);
    if (!failed) {
      setEditing(null);
      setRefocus((n) => n + 1);
    }
  };
  const remove = async (index: number) => {
    setError(await onRemove(index));
    setRefocus((n) => n + 1);
  };
  return (
    <section className="rules-section" aria-label="Rules on arguments">
      <h3>Rules on arguments</h3>
      <p className="hint-source">
        Block rules come first, then the most specific rule that matches, then the method's policy.
      </p>
      {rules.length === 0 ? (
        <p>No rules yet.</p>
      ) : (
        <ol className="rules-list">
          {rules.map((r, i) => (
            <li key={i}>
              <span className="rule-text">
                {i + 1}. {ruleText(r)}
              </span>
              <button type="button" className="button-grey" aria-label={`Edit rule ${i + 1}`} onClick={() => setEditing(i)}>
                Edit
              </button>
              <button type="button" className="button-red" aria-label={`Remove rule ${i + 1}`} onClick={() => remove(i)}>
                Remove
              </button>
            </li>
          ))}
        </ol>
      )}
      {editing === null ? (
        <button
          ref={addRef}
          type="button"
          className="button-grey"
          onClick={() => setEditing(-1)}
          disabled={methods.length === 0}
        >
          Add rule
        </button>
      ) : (
        <RuleEditor
          key={editing}
          initial={
            editing >= 0 && rules[editing]
              ? draftOf(rules[editing])
              : { method: methods[0] ?? "", decision: "allow", conditions: [{ argument: "", kind: "equals", text: "" }] }
          }
          methods={methods}
          saveLabel="Save rule"
          error={error}
          busy={busy}
          onSave={save}
          onCancel={() => {
            setEditing(null);
            setError("");
            setRefocus((n) => n + 1);
          }}
        />
      )}
      {editing === null && error && (
        <p className="error-text" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
