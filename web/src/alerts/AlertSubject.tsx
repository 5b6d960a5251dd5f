import type { SecurityAlertPayload } from "../bridge/types";
import { argumentsText } from "./alertQueue";

export function Subject({ alert }: { alert: SecurityAlertPayload }) {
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
