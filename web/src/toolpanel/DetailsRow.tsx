import { useState } from "react";
import { OpenFileInDefaultEditor } from "../bridge/api";
import type { AppConfigFile, ToolDetails, ToolInfo } from "../bridge/types";
import { Hint } from "../ui/Hint";
import { AcceptChange, MethodReview, ReviewText } from "./DefinitionReview";
import { Offerings } from "./Offerings";
import { paramsText, shownHeaderValue, sortedMethods } from "./rules";
import { SignInRow } from "./SignIn";

function ServerConfiguration({ tool }: { tool: ToolInfo }) {
  const s = tool.server;
  const headers = Object.entries(s.headers ?? {});
  const env = Object.entries(s.env ?? {});
  return (
    <div className="server-box">
      {s.url && (
        <>
          <div>
            <b>URL:</b> {s.url}
          </div>
          {headers.length > 0 && (
            <>
              <b>HTTP Headers:</b>
              {headers.map(([k, v]) => (
                <div key={k}>{`${k} = ${shownHeaderValue(k, v)}`}</div>
              ))}
            </>
          )}
        </>
      )}
      {s.command && (
        <>
          <div>
            <b>Command:</b> {s.command}
          </div>
          {(s.args ?? []).length > 0 && (
            <>
              <b>Arguments:</b>
              {(s.args ?? []).map((a, i) => (
                <div key={i}>{a}</div>
              ))}
            </>
          )}
          {env.length > 0 && (
            <>
              <b>Environment Variables:</b>
              {env.map(([k, v]) => (
                <div key={k}>{`${k} = ${v}`}</div>
              ))}
            </>
          )}
        </>
      )}
    </div>
  );
}

function Methods({ toolId, details }: { toolId: string; details: ToolDetails }) {
  const methods = sortedMethods(Object.values(details.methods ?? {}));
  if (methods.length === 0) return null;
  return (
    <div className="details-methods">
      <b>Methods:</b>
      {methods.map((m) => (
        <div key={m.name} className="details-method">
          <div>
            <b>Name:</b> {m.name}
          </div>
          <div>
            <b>Description:</b> {m.description || "No description"}
          </div>
          <div>
            <b>Parameters:</b> {paramsText(m.params, "None")}
          </div>
          <div>
            <b>Policy: </b>
            {m.policy || "Not set"}
          </div>
          <MethodReview toolId={toolId} method={m} />
        </div>
      ))}
    </div>
  );
}

interface DetailsRowProps {
  tool: ToolInfo;
  file: AppConfigFile;
  details: ToolDetails | undefined;
  onClose: () => void;
}

// Server names, descriptions and values are untrusted text: rendered as
// text nodes only.
export function DetailsRow({ tool, file, details, onClose }: DetailsRowProps) {
  const [openError, setOpenError] = useState("");
  return (
    <tr className="details-row">
      <td colSpan={4}>
        <button type="button" className="details-close" aria-label="Close details" onClick={onClose}>
          ↑
        </button>
        {!details ? (
          <div>Loading details...</div>
        ) : (
          <div className="details-body">
            <div>Name: {details.server?.name || "No name available"}</div>
            <div>Version: {details.server?.version || "No version available"}</div>
            {!tool.isPresent && (
              <div className="details-warning">
                <b>Deleted:</b> This tool was deleted from its MCP config file.
              </div>
            )}
            {tool.isPresent && tool.isAbandoned && (
              <div className="details-warning">
                <b>Abandoned:</b> The original server info for this tool was lost, you should remove it.
              </div>
            )}
            <div>Server Configuration:</div>
            <ServerConfiguration tool={tool} />
            <SignInRow tool={tool} />
            {file.path && (
              <div>
                Containing Config Path:{" "}
                <Hint text="Open in Editor">
                  <button
                    type="button"
                    className="config-path"
                    onClick={() => {
                      setOpenError("");
                      OpenFileInDefaultEditor(file.path).catch((err) => setOpenError(String(err)));
                    }}
                  >
                    {file.path}
                  </button>
                </Hint>
                {openError && (
                  <div className="error-text" role="alert">
                    {openError}
                  </div>
                )}
              </div>
            )}
            {details.serverChange && (
              <div className="details-warning server-change">
                <ReviewText review={`The tool's command line changed since it was approved:\n${details.serverChange}`} />
                <AcceptChange toolId={tool.toolId} methodName="" />
              </div>
            )}
            <Methods toolId={tool.toolId} details={details} />
            <Offerings toolId={tool.toolId} details={details} />
          </div>
        )}
      </td>
    </tr>
  );
}
