import { SharedFileDialog } from "../main/SharedFileDialog";
import { AddAppDialog, EditAppNameDialog, HideAppDialog } from "../main/AppDialogs";
import { PingDialog, PolicyDialog, RemoveDialog } from "../toolpanel/ToolDialogs";
import { ToolDialog } from "../tooldialog/ToolDialog";
import { toolName } from "./mainOpenings";
import type { MainPageState } from "./useMainPage";

// The dialogs the main page opens over its lists, one at a time.
export function MainDialogs({ page }: { page: MainPageState }) {
  const {
    config, loading, setLoading, appDialog, setAppDialog, policy, setPolicy, ping, setPing, removing, setRemoving,
    toolDialog, setToolDialog, removeError, setRemoveError, policyError, toolRules, sharedAsk, setSharedAsk, fail,
    notice, reload, removeTool, setMethodPolicy, refreshPolicyMethods, approveEveryMethod, setReadOnlySwitch,
    afterToolSaved,
  } = page;
  return (
    <>
      {appDialog?.kind === "add" && (
        <AddAppDialog loading={loading} setLoading={setLoading} onClose={() => setAppDialog(null)} onAdded={reload} />
      )}
      {appDialog?.kind === "rename" && (
        <EditAppNameDialog app={appDialog.app} onClose={() => setAppDialog(null)} onDone={reload} />
      )}
      {appDialog?.kind === "hide" && (
        <HideAppDialog
          app={appDialog.app}
          onClose={() => setAppDialog(null)}
          onDone={reload}
          onFailed={(text) => fail(`app:${appDialog.app.name}`, text)}
        />
      )}
      {ping && <PingDialog state={ping} onClose={() => setPing(null)} />}
      {sharedAsk && (
        <SharedFileDialog
          {...sharedAsk}
          onClose={() => setSharedAsk(null)}
          onEnabled={() => {
            setSharedAsk(null);
            void reload();
          }}
        />
      )}
      {removing && (
        <RemoveDialog
          toolName={removing.name}
          loading={loading}
          error={removeError}
          onRemove={removeTool}
          onClose={() => {
            setRemoving(null);
            setRemoveError("");
          }}
        />
      )}
      {policy && (
        <PolicyDialog
          toolName={toolName(config, policy.toolId)}
          toolId={policy.toolId}
          onAccepted={refreshPolicyMethods}
          methods={policy.methods}
          error={policyError}
          readOnlyWithoutAsking={policy.readOnly}
          onReadOnlyWithoutAsking={setReadOnlySwitch}
          onPolicy={setMethodPolicy}
          onClose={() => setPolicy(null)}
          rules={toolRules.rules}
          onSaveRule={toolRules.save}
          onRemoveRule={toolRules.remove}
          onApproveEveryMethod={approveEveryMethod}
        />
      )}
      {toolDialog && (
        <ToolDialog
          opening={toolDialog}
          loading={loading}
          setLoading={setLoading}
          onClose={() => setToolDialog(null)}
          onSaved={afterToolSaved}
          onNotice={notice}
        />
      )}
    </>
  );
}
