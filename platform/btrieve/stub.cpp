// placeholder until the module lands; remove when real sources exist
