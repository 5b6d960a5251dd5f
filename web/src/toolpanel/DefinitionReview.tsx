import { useState } from "react";
import { AcceptToolChange } from "../bridge/api";
import type { ToolMethod } from "../bridge/types";
import "./review.css";
import { kChecksDisclaimer, kToolCommandChanged, reviewLines, splitFlag } from "./review";

// Server texts are untrusted: rendered as text nodes only, hidden
// characters already made visible by the core.
export function ReviewText({ review }: { review: string }) {
  return (
    <div className="definition-review">
      {reviewLines(review).map((l, i) => (
        <div key={i} className={`review-${l.kind}`}>
          {l.kind === "removed" ? "− " : l.kind === "added" ? "+ " : ""}
          {l.text}
        </div>
      ))}
    </div>
  );
}

export function DefinitionFlags({ flags }: { flags: string[] }) {
  if (flags.length === 0) return null;
  return (
    <div className="definition-flags">
      <b>Flagged:</b>
      <ul>
        {flags.map((f, i) => {
          const { check, excerpt } = splitFlag(f);
          return (
            <li key={i}>
              <span className="flag-check">{check}</span>
              {excerpt && (
                <>
                  : <code className="flag-excerpt">{excerpt}</code>
                </>
              )}
            </li>
          );
        })}
      </ul>
      <p className="hint-source">{kChecksDisclaimer}</p>
    </div>
  );
}

interface AcceptProps {
  toolId: string;
  // "" for the tool's changed command line.
  methodName: string;
  renameOf?: string;
  onAccepted?: () => void;
}

// The user's look at the change: accepting pins it as it is now.
export function AcceptChange({ toolId, methodName, renameOf, onAccepted }: AcceptProps) {
  const [state, setState] = useState<"" | "busy" | "done">("");
  const [error, setError] = useState("");
  const accept = (keep: boolean) => {
    setState("busy");
    setError("");
    AcceptToolChange(toolId, methodName, keep).then(
      () => {
        setState("done");
        onAccepted?.();
      },
      (err) => {
        setState("");
        setError(`The change was not accepted: ${String(err)}`);
      },
    );
  };
  if (state === "done") return <div className="accepted-change">Accepted.</div>;
  return (
    <div className="accept-change">
      {renameOf && (
        <button type="button" disabled={state === "busy"} onClick={() => accept(true)}>
          Accept as a rename of {renameOf}
        </button>
      )}
      <button type="button" disabled={state === "busy"} onClick={() => accept(false)}>
        Accept the change
      </button>
      {error && (
        <div className="error-text" role="alert">
          {error}
        </div>
      )}
    </div>
  );
}

// Everything held or flagged about one method, for the tool panel and the
// policy dialog.
export function MethodReview({
  toolId,
  method,
  onAccepted,
}: {
  toolId?: string;
  method: ToolMethod;
  onAccepted?: () => void;
}) {
  // A changed command line is accepted for the whole tool.
  const target = method.review?.startsWith(kToolCommandChanged) ? "" : method.name;
  return (
    <>
      {method.gone && <div className="details-warning">No longer listed by its server.</div>}
      {method.review && (
        <>
          <ReviewText review={method.review} />
          {toolId && (
            <AcceptChange
              toolId={toolId}
              methodName={target}
              renameOf={target ? method.renameOf : undefined}
              onAccepted={onAccepted}
            />
          )}
        </>
      )}
      <DefinitionFlags flags={method.flags ?? []} />
    </>
  );
}
