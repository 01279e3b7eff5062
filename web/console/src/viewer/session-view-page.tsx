// The session viewer's page, loaded only when a session route is shown. It holds
// the session's place until the viewer itself is built.
import { useParams } from "react-router";

import { catalogText } from "../catalog/index";
import { Card } from "../shell/forms";

export default function SessionViewPage() {
  const { id } = useParams();
  return (
    <Card title={catalogText("sessions.title")}>
      <p className="session-id">{id}</p>
    </Card>
  );
}
