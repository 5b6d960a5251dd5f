import { ReviewText } from "../toolpanel/DefinitionReview";
import { RuleEditor } from "../rules/RuleEditor";
import { prefillRule } from "../rules/ruleDraft";
import { Dialog } from "../ui/Dialog";
import { AlertAnswers } from "./AlertAnswers";
import { AlertBanners } from "./AlertBanners";
import { Subject } from "./AlertSubject";
import { alertTitle, hasSubject } from "./alertQueue";
import { useSecurityAlerts } from "./useSecurityAlerts";
import { WarningSign } from "./WarningSign";
import "./alerts.css";

export { kAnswers, keyAnswer, kRuleKey, kRuleLabel, opensRule } from "./alertKeys";

// The application-wide alert dialog: subscribed for the life of the page,
// so alerts survive page switches. Its keys are taken before any other
// handler sees them, so nothing behind the alert acts on them.
export function SecurityAlerts() {
  const {
    queue, first, editing, waiting, answerError, setAnswerError, closedNotice, setClosedNotice, setRuleFor, ruleError,
    ruleNotice, ruleBusy, answer, openRule, saveRule,
  } = useSecurityAlerts();
  return (
    <>
      <AlertBanners
        answerError={answerError}
        setAnswerError={setAnswerError}
        closedNotice={closedNotice}
        setClosedNotice={setClosedNotice}
      />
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
            <AlertAnswers first={first} answer={answer} openRule={openRule} />
          )}
        </Dialog>
      )}
    </>
  );
}
