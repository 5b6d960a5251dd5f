import { useEffect, useRef, useState } from "react";
import { AnswerSecurityAlert, AnswerSecurityAlertWithRule, on } from "../bridge/api";
import type { AlertAnswer, ArgumentRule, SecurityAlertPayload } from "../bridge/types";
import { appendAlert, closedText, dropAnswered, dropClosed, hasSubject, waitingText } from "./alertQueue";
import { alertKey, keyAnswer, opensRule } from "./alertKeys";

// The alert queue and its answers: subscribed for the life of the page, so
// alerts survive page switches, with the keys taken while an alert shows.
export function useSecurityAlerts() {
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
  return {
    queue, first, editing, waiting, answerError, setAnswerError, closedNotice, setClosedNotice, ruleFor, setRuleFor,
    ruleError, ruleNotice, ruleBusy, answer, openRule, saveRule,
  };
}
