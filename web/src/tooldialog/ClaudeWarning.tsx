export function ClaudeWarning() {
  return (
    <div className="claude-warning">
      <b>{"\u26A0\uFE0F"} Warning:</b>
      <div>For Claude to work:</div>
      <div>1. You might need to restart Claude for the change to take effect.</div>
      <div>2. Connecting to MCP (streamable-http) servers is possible using the STDIO proxy.</div>
    </div>
  );
}
