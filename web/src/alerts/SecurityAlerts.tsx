import { useEffect, useRef, useState } from "react";
import { AnswerSecurityAlert, AnswerSecurityAlertWithRule, on } from "../bridge/api";
import type { AlertAnswer, ArgumentRule, SecurityAlertPayload } from "../bridge/types";
import { ReviewText } from "../toolpanel/DefinitionReview";
import { RuleEditor } from "../rules/RuleEditor";
import { prefillRule } from "../rules/ruleDraft";
import { Dialog } from "../ui/Dialog";
import {
  alertTitle,
  appendAlert,
  argumentsText,
  closedText,
  dropAnswered,
  dropClosed,
  hasSubject,
  waitingText,
} from "./alertQueue";
import "./alerts.css";

function WarningSign() {
  return (
    <svg width="48" height="44" viewBox="0 0 48 44" aria-hidden="true" className="alert-sign">
      <path d="M24 3 L45 41 H3 Z" fill="#ffd600" stroke="#000" strokeWidth="2.5" strokeLinejoin="round" />
      <rect x="21.5" y="14" width="5" height="15" rx="1.5" fill="#ff1a1a" />
      <circle cx="24" cy="34.5" r="2.8" fill="#ff1a1a" />
    </svg>
  );
}

// The alert's answers in the order of their buttons, each with its own key
// (shown on the button). "No" comes first: it is the safe one.
export const kAnswers: ReadonlyArray<{ answer: AlertAnswer; label: string; key: string; className: string }> = [
  { answer: "no", label: "No", key: "N", className: "button-grey" },
  { answer: "yes", label: "Yes", key: "Y", className: "button-yes" },
  { answer: "session", label: "Allow for this session", key: "S", className: "button-yes" },
  {
    answer: "tool-session",
    label: "Approve every method of this tool for this session",
    key: "T",
    className: "button-yes",
  },
  { answer: "always", label: "Always allow", key: "A", className: "button-yes" },
  { answer: "tool-always", label: "Approve every method of this tool always", key: "W", className: "button-yes" },
  { answer: "block", label: "Always block", key: "B", className: "button-red" },
];

// "Allow these arguments" is no answer by itself: it opens the rule made
// from this call, and saving the rule answers the call when it decides it.
export const kRuleKey = "R";
export const kRuleLabel = "Allow these arguments";

// Whether a key opens the rule editor: R (no modifier, not held), or
// Enter or Space on the alert's own rule button.
export function opensRule(key: string, repeat: boolean, focused: Element | null, box: Element | null, modified = false) {
  if (repeat || modified) return false;
  if (key.length === 1 && key !== " ") return key.toUpperCase() === kRuleKey;
  if (key !== "Enter" && key !== " ") return false;
  const button = focused?.closest?.("button");
  return !!button && !!box?.contains(button) && button.getAttribute("data-action") === "rule";
}

function isAnswer(text: string | null): text is AlertAnswer {
  return kAnswers.some((a) => a.answer === text);
}

// What the key does while an alert is shown: the answer, or null for none.
// Enter and Space act on the alert's focused button, so a user who moved to
// "No" never approves by pressing Enter; Enter with no button focused is
// "Yes" and Escape is always "No". Each answer's letter gives that answer,
// wherever the focus is (but not with Ctrl, Alt or Meta held). A held key
// (repeat) answers nothing, so it cannot run through the alerts waiting
// behind.
export function keyAnswer(
  key: string,
  repeat: boolean,
  focused: Element | null,
  box: Element | null,
  modified = false,
): AlertAnswer | null {
  if (repeat) return null;
  if (key === "Escape") return "no";
  if (key.length === 1 && key !== " ") {
    if (modified) return null;
    return kAnswers.find((a) => a.key === key.toUpperCase())?.answer ?? null;
  }
  if (key !== "Enter" && key !== " ") return null;
  const button = focused?.closest?.("button");
  if (button) {
    if (!box?.contains(button)) return null; // not the alert's: nothing
    const answer = button.getAttribute("data-answer");
    return isAnswer(answer) ? answer : null;
  }
  return key === "Enter" ? "yes" : null;
}

// The keys the alert takes before anything behind it sees them.
function alertKey(e: KeyboardEvent): boolean {
  if (e.key === "Enter" || e.key === " " || e.key === "Escape") return true;
  if (e.ctrlKey || e.altKey || e.metaKey) return false;
  return e.key.toUpperCase() === kRuleKey || kAnswers.some((a) => a.key === e.key.toUpperCase());
}

function Subject({ alert }: { alert: SecurityAlertPayload }) {
  return (
    <div className="alert-subject">
      <dl>
        <dt>App</dt>
        <dd className="alert-app">{alert.appName || "unknown app"}</dd>
        <dt>Tool</dt>
        <dd className="alert-tool">{alert.toolName}</dd>
        <dt>Method</dt>
        <dd className="alert-method">{alert.methodName}</dd>
      </dl>
      <div className="alert-arguments-label">Arguments</div>
      <pre className="alert-arguments" tabIndex={0} aria-label="Arguments">
        {argumentsText(alert.arguments)}
      </pre>
      <p className="alert-question">Do you approve?</p>
    </div>
  );
}

// The application-wide alert dialog: subscribed for the life of the page,
// so alerts survive page switches. Its keys are taken before any other
// handler sees them, so nothing behind the alert acts on them.
export function SecurityAlerts() {
  const [queue, setQueue] = useState<SecurityAlertPayload[]>([]);
  const [answerError, setAnswerError] = useState("");
  const [closedNotice, setClosedNotice] = useState("");
  // The alert whose rule is being made, while the editor is open.
  const [ruleFor, setRuleFor] = useState<string | null>(null);
  const [ruleError, setRuleError] = useState("");
  const [ruleNotice, setRuleNotice] = useState("");
  const [ruleBusy, setRuleBusy] = useState(false);
  const queueRef = useRef(queue);
  queueRef.current = queue;

  useEffect(() => on("security_alert", (a) => setQueue((q) => appendAlert(q, a))), []);
  // The call was refused without the user: the alert goes, and the user
  // who was looking at it is told why.
  useEffect(
    () =>
      on("security_alert_closed", (c) => {
        const shown = queueRef.current[0];
        if (shown?.alertId === c.alertId) setClosedNotice(closedText(c.reason, shown));
        queueRef.current = dropClosed(queueRef.current, c.alertId);
        setQueue((q) => dropClosed(q, c.alertId));
      }),
    [],
  );

  const answer = (chosen: AlertAnswer) => {
    const first = queueRef.current[0];
    if (!first) return;
    queueRef.current = dropAnswered(queueRef.current, first.alertId);
    setQueue((q) => dropAnswered(q, first.alertId));
    setAnswerError("");
    setClosedNotice("");
    AnswerSecurityAlert(first.alertId, chosen).catch((err) =>
      setAnswerError(`Your answer to the alert could not be delivered: ${String(err)}`),
    );
  };

  const first = queue[0];
  const editing = first !== undefined && ruleFor === first.alertId;
  // The editor going takes the focus with it: the alert box gets it back.
  const wasEditing = useRef(false);
  useEffect(() => {
    if (wasEditing.current && !editing) document.querySelector<HTMLElement>(".alert-box")?.focus();
    wasEditing.current = editing;
  }, [editing]);
  // The editor has the keyboard while it is open: the focus goes into it
  // (the answer button that had it is gone with the answers), and Escape,
  // wherever the focus went, closes the editor only: it never answers the
  // alert "No" by surprise. Enter answers nothing there either (the alert's
  // own keys are off until the editor closes).
  useEffect(() => {
    if (!editing) return;
    document.querySelector<HTMLElement>(".alert-box .rule-editor")?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      setRuleFor(null);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [editing]);
  const openRule = () => {
    const shown = queueRef.current[0];
    if (!shown || !hasSubject(shown)) return;
    setRuleError("");
    setRuleNotice("");
    setRuleFor(shown.alertId);
  };
  const saveRule = async (rule: ArgumentRule) => {
    const shown = queueRef.current[0];
    if (!shown) return;
    setRuleBusy(true);
    const decided = await AnswerSecurityAlertWithRule(shown.alertId, rule).then(
      (d) => d,
      (err) => {
        setRuleError(`The rule was not saved: ${String(err)}`);
        return null;
      },
    );
    setRuleBusy(false);
    if (decided === null) return;
    setRuleFor(null);
    if (decided) {
      queueRef.current = dropAnswered(queueRef.current, shown.alertId);
      setQueue((q) => dropAnswered(q, shown.alertId));
    } else {
      setRuleNotice("The rule was saved, but it does not decide this call: answer it here.");
    }
  };

  useEffect(() => {
    if (queue.length === 0 || editing) return;
    const onKey = (e: KeyboardEvent) => {
      if (!alertKey(e)) return;
      e.preventDefault();
      e.stopPropagation();
      const box = document.querySelector(".alert-box");
      const modified = e.ctrlKey || e.altKey || e.metaKey;
      if (opensRule(e.key, e.repeat, document.activeElement, box, modified)) {
        openRule();
        return;
      }
      const got = keyAnswer(e.key, e.repeat, document.activeElement, box);
      if (got !== null) answer(got);
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [queue.length > 0, editing]);

  const waiting = waitingText(queue.length);
  return (
    <>
      {answerError && (
        <div className="alert-answer-error" role="alert">
          {answerError}
          <button type="button" className="close-mark" aria-label="Dismiss" onClick={() => setAnswerError("")}>
            ×
          </button>
        </div>
      )}
      {closedNotice && (
        <div className="alert-closed-notice" role="status">
          {closedNotice}
          <button type="button" className="close-mark" aria-label="Dismiss" onClick={() => setClosedNotice("")}>
            ×
          </button>
        </div>
      )}
      {first && (
        <Dialog
          key={first.alertId}
          label={alertTitle(first)}
          className="alert-box"
          width={460}
          onEscape={editing ? () => setRuleFor(null) : undefined}
          data-waiting={queue.length}
        >
          <div className="alert-head">
            <WarningSign />
            <h2 className="alert-title">{alertTitle(first)}</h2>
          </div>
          {first.review && <ReviewText review={first.review} />}
          {hasSubject(first) ? <Subject alert={first} /> : <p className="alert-details">{first.details}</p>}
          {waiting && <p className="alert-waiting">{waiting}</p>}
          {ruleNotice && !editing && (
            <p className="alert-rule-notice" role="status">
              {ruleNotice}
            </p>
          )}
          {editing ? (
            <RuleEditor
              initial={prefillRule(first.methodName ?? "", first.arguments)}
              methods={null}
              saveLabel="Save rule and answer"
              error={ruleError}
              busy={ruleBusy}
              onSave={saveRule}
              onCancel={() => setRuleFor(null)}
            />
          ) : (
            <div className="dialog-buttons alert-answers">
              {kAnswers.map((a) => (
                <button
                  key={a.answer}
                  type="button"
                  className={a.className}
                  data-answer={a.answer}
                  aria-label={a.label}
                  aria-keyshortcuts={a.key}
                  onClick={() => answer(a.answer)}
                >
                  {a.label} <kbd>{a.key}</kbd>
                </button>
              ))}
              {hasSubject(first) && (
                <button
                  type="button"
                  className="button-yes"
                  data-action="rule"
                  aria-label={kRuleLabel}
                  aria-keyshortcuts={kRuleKey}
                  onClick={openRule}
                >
                  {kRuleLabel} <kbd>{kRuleKey}</kbd>
                </button>
              )}
            </div>
          )}
        </Dialog>
      )}
    </>
  );
}
