import type { AlertAnswer, SecurityAlertPayload } from "../bridge/types";
import { hasSubject } from "./alertQueue";
import { kAnswers, kRuleKey, kRuleLabel } from "./alertKeys";

// The alert's answer buttons, each with its key, and the rule button when
// the alert is about a call.
export function AlertAnswers({ first, answer, openRule }: {
  first: SecurityAlertPayload;
  answer: (chosen: AlertAnswer) => void;
  openRule: () => void;
}) {
  return (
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
  );
}
