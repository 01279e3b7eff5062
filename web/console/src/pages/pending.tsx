// The pages that later work fills in: each shows its title until then.
import { catalogText } from "../catalog/index";
import { Card } from "../shell/forms";

function Pending({ title }: { title: string }) {
  return <Card title={title}>{null}</Card>;
}

export const ThisComputerPage = () => <Pending title={catalogText("thisComputer.title")} />;
