import { useState } from "react";
import type { ArgumentRule, ConditionKind, RuleDecision } from "../bridge/types";
import { type DraftCondition, kConditionKinds, kDecisions, type RuleDraft, ruleOf } from "./ruleDraft";
import "./rules.css";

interface RuleEditorProps {
  initial: RuleDraft;
  // The methods to choose from; null when the rule's method is fixed
  // (a rule made from an alert is for the alert's method).
  methods: string[] | null;
  saveLabel: string;
  // What went wrong with the last save, from the caller.
  error?: string;
  busy?: boolean;
  onSave: (rule: ArgumentRule) => void;
  onCancel: () => void;
}

// One rule: the method, the decision and the conditions, all of which must
// hold. The user widens or narrows each condition before saving.
export function RuleEditor({ initial, methods, saveLabel, error, busy, onSave, onCancel }: RuleEditorProps) {
  const [draft, setDraft] = useState<RuleDraft>(initial);
  const [problem, setProblem] = useState("");
  const setCondition = (i: number, change: Partial<DraftCondition>) =>
    setDraft((d) => ({ ...d, conditions: d.conditions.map((c, j) => (j === i ? { ...c, ...change } : c)) }));
  const save = () => {
    const made = ruleOf(draft);
    if ("error" in made) {
      setProblem(made.error);
      return;
    }
    setProblem("");
    onSave(made.rule);
  };
  const shown = problem || error;
  return (
    // Focusable itself, so that whoever opens it can give it the keyboard.
    <div className="rule-editor" role="group" aria-label="Rule on arguments" tabIndex={-1}>
      <div className="rule-line">
        <select
          className="field"
          aria-label="Decision"
          value={draft.decision}
          onChange={(e) => setDraft({ ...draft, decision: e.target.value as RuleDecision })}
        >
          {kDecisions.map((d) => (
            <option key={d.value} value={d.value}>
              {d.label}
            </option>
          ))}
        </select>
        {methods === null ? (
          <span className="rule-method">{draft.method}</span>
        ) : (
          <select
            className="field"
            aria-label="Method"
            value={draft.method}
            onChange={(e) => setDraft({ ...draft, method: e.target.value })}
          >
            {!methods.includes(draft.method) && <option value={draft.method}>{draft.method || "Choose a method"}</option>}
            {methods.map((m) => (
              <option key={m} value={m}>
                {m}
              </option>
            ))}
          </select>
        )}
        <span>when every condition holds:</span>
      </div>
      <ul className="rule-conditions">
        {draft.conditions.map((c, i) => (
          <li key={i} className="rule-condition">
            <input
              className="field"
              aria-label={`Argument of condition ${i + 1}`}
              value={c.argument}
              onChange={(e) => setCondition(i, { argument: e.target.value })}
            />
            <select
              className="field"
              aria-label={`Kind of condition ${i + 1}`}
              value={c.kind}
              onChange={(e) => setCondition(i, { kind: e.target.value as ConditionKind })}
            >
              {kConditionKinds.map((k) => (
                <option key={k.value} value={k.value}>
                  {k.label}
                </option>
              ))}
            </select>
            <input
              className="field rule-value"
              aria-label={`Value of condition ${i + 1}`}
              value={c.text}
              onChange={(e) => setCondition(i, { text: e.target.value })}
            />
            <button
              type="button"
              className="button-grey"
              aria-label={`Remove condition ${i + 1}`}
              onClick={() => setDraft({ ...draft, conditions: draft.conditions.filter((_, j) => j !== i) })}
            >
              Remove
            </button>
          </li>
        ))}
      </ul>
      <button
        type="button"
        className="button-grey"
        onClick={() =>
          setDraft({ ...draft, conditions: [...draft.conditions, { argument: "", kind: "equals", text: "" }] })
        }
      >
        Add condition
      </button>
      {shown && (
        <p className="error-text" role="alert">
          {shown}
        </p>
      )}
      <div className="dialog-buttons">
        <button type="button" className="button-grey" onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className="button-yes" disabled={busy} onClick={save}>
          {saveLabel}
        </button>
      </div>
    </div>
  );
}
