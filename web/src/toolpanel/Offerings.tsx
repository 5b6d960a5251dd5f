import { useState } from "react";
import { AcceptListedChange } from "../bridge/api";
import type { ListedPrompt, ListedResourceTemplate, OfferingKind, ToolDetails } from "../bridge/types";
import { DefinitionFlags, ReviewText } from "./DefinitionReview";
import { argumentsText, hasOfferings, sortedByName } from "./offerings";

// Accepting pins the prompt or template as it is now.
function AcceptListed({ toolId, kind, name }: { toolId: string; kind: OfferingKind; name: string }) {
  const [state, setState] = useState<"" | "busy" | "done">("");
  const [error, setError] = useState("");
  if (state === "done") return <div className="accepted-change">Accepted.</div>;
  const accept = () => {
    setState("busy");
    setError("");
    AcceptListedChange(toolId, kind, name).then(
      () => setState("done"),
      (err) => {
        setState("");
        setError(`The change was not accepted: ${String(err)}`);
      },
    );
  };
  return (
    <div className="accept-change">
      <button type="button" disabled={state === "busy"} onClick={accept}>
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

function Review({
  toolId,
  kind,
  item,
}: {
  toolId: string;
  kind: OfferingKind;
  item: ListedPrompt | ListedResourceTemplate;
}) {
  return (
    <>
      {item.gone && <div className="details-warning">No longer listed by its server.</div>}
      {item.review && (
        <>
          <ReviewText review={item.review} />
          <AcceptListed toolId={toolId} kind={kind} name={item.name} />
        </>
      )}
      <DefinitionFlags flags={item.flags ?? []} />
    </>
  );
}

// Read-only: no policy decides about prompts or templates; a change since
// the tool was approved is shown, not blocked. Server texts are untrusted:
// text nodes only.
export function Offerings({ toolId, details }: { toolId: string; details: ToolDetails }) {
  if (!hasOfferings(details.prompts, details.resourceTemplates)) return null;
  const prompts = sortedByName(details.prompts);
  const templates = sortedByName(details.resourceTemplates);
  return (
    <div className="details-offerings">
      {prompts.length > 0 && (
        <div className="details-prompts">
          <b>Prompts:</b>
          {prompts.map((p) => (
            <div key={p.name} className="details-offering">
              <div>
                <b>Name:</b> {p.name}
              </div>
              <div>
                <b>Description:</b> {p.description || "No description"}
              </div>
              <div>
                <b>Arguments:</b> {argumentsText(p.arguments)}
              </div>
              <Review toolId={toolId} kind="prompt" item={p} />
            </div>
          ))}
        </div>
      )}
      {templates.length > 0 && (
        <div className="details-templates">
          <b>Resource Templates:</b>
          {templates.map((t) => (
            <div key={t.name} className="details-offering">
              <div>
                <b>Name:</b> {t.name}
              </div>
              <div>
                <b>Description:</b> {t.description || "No description"}
              </div>
              <div>
                <b>URI Template:</b> {t.uriTemplate}
              </div>
              {t.mimeType && (
                <div>
                  <b>MIME Type:</b> {t.mimeType}
                </div>
              )}
              <Review toolId={toolId} kind="resourceTemplate" item={t} />
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
