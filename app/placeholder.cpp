namespace vardune {} // placeholder until the application lands
