// What became of the user's answer or of the alert they were looking at,
// each until dismissed.
export function AlertBanners({ answerError, setAnswerError, closedNotice, setClosedNotice }: {
  answerError: string;
  setAnswerError: (text: string) => void;
  closedNotice: string;
  setClosedNotice: (text: string) => void;
}) {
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
    </>
  );
}
