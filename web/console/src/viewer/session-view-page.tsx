// The session viewer's route: a well-formed session id opens the page (a fresh
// instance per id), anything else shows that the item does not exist.
import { Link, useParams } from "react-router";

import { catalogText } from "../catalog/index";
import { validSessionId } from "./rules";
import { SessionView } from "./session-view";
import "./viewer.css";

export function SessionViewPage() {
  const { id } = useParams();
  if (!validSessionId(id)) {
    return (
      <section className="card">
        <p role="alert">{catalogText("error.not_found")}</p>
        <Link to="/sessions">{catalogText("view.back")}</Link>
      </section>
    );
  }
  return <SessionView key={id} sessionId={id} />;
}

export default SessionViewPage;
